// Simulated Authenticode. The machine has one code-signing root (an EC key
// and a self-signed X.509 certificate in its state folder); each signer name
// gets a certificate issued under it. An embedded signature is a record
// keyed by the SHA-256 of the signed content, holding the signer's
// certificate and its ECDSA signature over that digest; a catalog is a file
// in the CatRoot folder listing member hashes, signed the same way. So a
// changed file has no signature any more, a copied one keeps it, and a
// tampered record or catalog fails its signature check.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <type_traits>
#include <unordered_set>

#include "platform/base/sha.h"
#include "platform/files/file_object.h"
#include "platform/machine/machine.h"
#include "platform/trust/sim_trust.h"
#include "platform/base/win_errors.h"
#include "platform/trust/libcrypto.h"
#include "platform/trust/win_trust.h"

namespace winsim {
namespace {

// ---- small helpers ---------------------------------------------------------

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

// Creates each leading part in turn: "/a/b" makes "/a", then "/a/b". Starting at 1 keeps a leading
// slash from giving an empty part, and an existing part is no error. An empty path succeeds
// without doing anything.
bool MakeDirs(const std::string& path) {
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/') continue;
        std::string part = path.substr(0, pos);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}


// Written beside and moved into place, so readers in other processes never
// see half a record.
bool WriteWhole(const std::string& path, const std::string& data, mode_t mode = 0644) {
    // The folder must exist before the file can be written; a path without a slash needs none.
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && !MakeDirs(path.substr(0, slash))) return false;
    return WriteFileWhole(path, data, mode);
}

// The extra byte is for the terminating zero EVP_EncodeBlock writes, and the final resize drops
// it. 32 bytes need 4 * 11 + 1 = 45 bytes of room and give 44 characters. The text has no line
// breaks, which the line format of the records depends on.
std::string Base64(const std::vector<unsigned char>& data) {
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

// Takes only non-empty text whose length is a multiple of four. EVP_DecodeBlock counts padding as
// decoded zero bytes, so one byte is taken off for each "=": "QQ==" decodes to 3 bytes, of which 1
// is kept.
bool FromBase64(const std::string& text, std::vector<unsigned char>& out) {
    if (text.empty() || text.size() % 4 != 0) return false;
    out.assign(text.size() / 4 * 3, 0);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0) return false;
    size_t pad = 0;
    if (text.back() == '=') ++pad;
    if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
    out.resize(static_cast<size_t>(n) - pad);
    return true;
}

std::string Upper(std::string s) {
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // bytes of UTF-8 text can have.
    for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

// "key value" lines.
std::vector<std::pair<std::string, std::string>> Lines(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Accepts CR LF line ends as well; without this the CR would become part of the value.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        // Only the first space separates, so "member SHA256 AB" gives the key "member" and the
        // value "SHA256 AB". A line without a space is a key with an empty value.
        size_t sp = line.find(' ');
        if (sp == std::string::npos)
            out.emplace_back(line, "");
        else
            out.emplace_back(line.substr(0, sp), line.substr(sp + 1));
    }
    return out;
}

// The digests a file is hashed with here; plain digests need nothing of
// libcrypto.
enum class DigestKind { Sha1, Sha256 };

size_t DigestSize(DigestKind kind) { return kind == DigestKind::Sha1 ? Sha1::kDigestSize : Sha256::kDigestSize; }

// Hashes from the start of the file to its end. pread works with its own offset, so the
// descriptor's position is neither used nor moved, and the same descriptor can be hashed twice in
// a row.
template <class Hasher>
bool DigestWith(int fd, Hasher& hasher, unsigned char* out) {
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[1 << 16]);
    const size_t bufferSize = 1 << 16;
    off_t offset = 0;
    for (;;) {
        ssize_t n = pread(fd, buffer.get(), bufferSize, offset);
        // A read interrupted by a signal is repeated at the same offset; other errors end the
        // hash, and out is then not written.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        hasher.Update(buffer.get(), static_cast<size_t>(n));
        offset += n;
    }
    hasher.Final(out);
    return true;
}

// out must have room for DigestSize(kind) bytes.
bool Digest(int fd, DigestKind kind, unsigned char* out) {
    if (kind == DigestKind::Sha1) {
        Sha1 hasher;
        return DigestWith(fd, hasher, out);
    }
    Sha256 hasher;
    return DigestWith(fd, hasher, out);
}

// ---- the machine's certificates ----------------------------------------------

std::string TrustPath(const std::string& name) { return StatePath("trust/" + name); }

// Serialises certificate creation within and across processes.
class TrustLock {
public:
    // The comma expression creates the trust folder before the lock file's path is used, since the
    // lock file lives in that folder.
    TrustLock() : lock_(Mutex()), file_((MakeDirs(TrustPath("")), TrustPath(".lock"))) {}

private:
    static std::mutex& Mutex() {
        // Never deleted, so the mutex stays usable while static objects are destroyed at exit.
        static std::mutex* m = new std::mutex;
        return *m;
    }
    // Members are initialised in this order and destroyed in reverse: the threads of this process
    // queue at the mutex first, and the file lock is given up before the mutex.
    std::lock_guard<std::mutex> lock_;
    MachineFileLock file_;
};

// Null when the file cannot be read or holds no PEM certificate; callers treat both as not there.
// The BIO reads pem's memory without copying it, so pem has to outlive it.
X509Ptr LoadCert(const std::string& path) {
    std::string pem;
    if (!ReadFileWhole(path, pem)) return nullptr;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return X509Ptr(x);
}

// The private-key counterpart of LoadCert, with the same null result on failure.
KeyPtr LoadKey(const std::string& path) {
    std::string pem;
    if (!ReadFileWhole(path, pem)) return nullptr;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return KeyPtr(k);
}

std::string PemOf(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    // The data pointer refers to the BIO's own memory, so the text is copied before the BIO is
    // freed.
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
}

std::string PemOf(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // With a null cipher the key is written unencrypted, which is why the callers store it with
    // mode 0600.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
}

// The context gives the extension code both certificates, subject and issuer. X509_add_ext stores
// a copy, so the extension made here is freed in either case.
bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// A certificate for `key`; self-signed when no issuer is given.
X509Ptr IssueCert(EVP_PKEY* key, const std::string* commonName, X509* issuer, EVP_PKEY* issuerKey) {
    X509Ptr cert(X509_new());
    if (!cert) return nullptr;
    // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    unsigned char serial[8];
    RAND_bytes(serial, sizeof(serial));
    // Clearing the top bit keeps the serial positive, and setting the lowest bit of this byte
    // keeps it from being zero: 0x80 becomes 0x01, 0xFE becomes 0x7F. The serial thus has exactly
    // eight bytes, or 16 hex digits in SerialHex.
    serial[0] &= 0x7F;
    serial[0] |= 0x01;
    BIGNUM* bn = BN_bin2bn(serial, sizeof(serial), nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Valid from a day ago, so a clock that is slightly behind does not find the certificate not
    // yet valid.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 365 * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    if (commonName && !commonName->empty())
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(commonName->c_str()), -1, -1, 0);
    // X509_set_issuer_name copies the name, so the subject has to be complete by now; a
    // self-signed certificate uses it as its issuer too.
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509_set_pubkey(cert.get(), key);
    X509* signerCert = issuer ? issuer : cert.get();
    if (issuer) {
        AddExtension(cert.get(), signerCert, NID_basic_constraints, "CA:FALSE");
        AddExtension(cert.get(), signerCert, NID_key_usage, "critical,digitalSignature");
        AddExtension(cert.get(), signerCert, NID_ext_key_usage, "codeSigning");
    } else {
        AddExtension(cert.get(), signerCert, NID_basic_constraints, "critical,CA:TRUE");
        AddExtension(cert.get(), signerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    // Signing comes last because the signature covers the fields and extensions set above; a later
    // change would invalidate it.
    if (X509_sign(cert.get(), issuer ? issuerKey : key, EVP_sha256()) <= 0) return nullptr;
    return cert;
}

// The root, made on first use. Caller holds TrustLock.
bool LoadOrCreateRoot(X509Ptr& cert, KeyPtr& key, std::string* error) {
    // Both files are needed. If one is missing or unreadable, a new pair replaces both, and
    // certificates issued under the former root then no longer verify against it.
    cert = LoadCert(TrustPath("root.crt"));
    key = LoadKey(TrustPath("root.key"));
    if (cert && key) return true;
    key.reset(EVP_EC_gen("P-256"));
    std::string name = "Simulated Code Signing Root";
    if (key) cert = IssueCert(key.get(), &name, nullptr, nullptr);
    if (!key || !cert || !WriteWhole(TrustPath("root.key"), PemOf(key.get()), 0600) ||
        !WriteWhole(TrustPath("root.crt"), PemOf(cert.get()))) {
        if (error) *error = "cannot create the code-signing root in " + TrustPath("");
        return false;
    }
    return true;
}

// Hex of the UTF-8 name turns any signer name, even one with slashes, into a valid file name: "AB"
// gives "n4142" plus the extension. The "n" keeps the name part from being empty.
std::string SignerFile(const std::wstring& signer, const char* ext) {
    std::string utf8 = Narrow(signer);
    return TrustPath("signers/n" + HexOf(reinterpret_cast<const unsigned char*>(utf8.data()), utf8.size()) + ext);
}

// Empty when the serial cannot be converted. OPENSSL_free and BN_free accept null, so no path
// needs its own clean-up.
std::string SerialHex(X509* cert) {
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
    char* hex = bn ? BN_bn2hex(bn) : nullptr;
    std::string out = hex ? hex : "";
    OPENSSL_free(hex);
    BN_free(bn);
    return out;
}

// Keyed by serial number, so the state belongs to one certificate and not to the signer's name.
std::string RevocationPath(X509* cert) { return TrustPath("revocation/" + SerialHex(cert)); }

// The signer's certificate and key, made on first use. Caller holds TrustLock.
bool LoadOrCreateSigner(const std::wstring& signer, X509Ptr& cert, KeyPtr& key, std::string* error) {
    // A signer already on disk is returned without touching the root. A new one gets a key, a
    // certificate issued by the root and a "good" revocation entry, without which CheckRevocation
    // would report missing data.
    cert = LoadCert(SignerFile(signer, ".crt"));
    key = LoadKey(SignerFile(signer, ".key"));
    if (cert && key) return true;
    X509Ptr rootCert;
    KeyPtr rootKey;
    if (!LoadOrCreateRoot(rootCert, rootKey, error)) return false;
    key.reset(EVP_EC_gen("P-256"));
    std::string name = Narrow(signer);
    if (key) cert = IssueCert(key.get(), &name, rootCert.get(), rootKey.get());
    if (!key || !cert || !WriteWhole(SignerFile(signer, ".key"), PemOf(key.get()), 0600) ||
        !WriteWhole(SignerFile(signer, ".crt"), PemOf(cert.get())) ||
        !WriteWhole(RevocationPath(cert.get()), "good\n")) {
        if (error) *error = "cannot create the certificate of signer '" + name + "'";
        return false;
    }
    return true;
}

// The first i2d_X509 call only returns the length. The second moves the pointer it is given past
// the output, so it gets a copy and not the vector's own pointer. Empty on failure.
std::vector<unsigned char> DerOf(X509* cert) {
    int n = i2d_X509(cert, nullptr);
    std::vector<unsigned char> out(n > 0 ? static_cast<size_t>(n) : 0);
    unsigned char* p = out.data();
    if (n > 0) i2d_X509(cert, &p);
    return out;
}

// d2i_X509 advances its pointer argument, hence the local copy. Malformed data gives null.
X509Ptr CertFromDer(const std::vector<unsigned char>& der) {
    const unsigned char* p = der.data();
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Signs the SHA-256 of data. The first EVP_DigestSign call gives an upper limit for the length and
// the second the real one; an ECDSA signature in DER form varies in length, so the vector is cut
// afterwards.
bool SignBytes(EVP_PKEY* key, const std::string& data, std::vector<unsigned char>& sig) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = 0;
    bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    if (ok) {
        sig.resize(len);
        ok = EVP_DigestSign(ctx, sig.data(), &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
        sig.resize(len);
    }
    EVP_MD_CTX_free(ctx);
    return ok;
}

bool VerifyBytes(X509* cert, const std::string& data, const std::vector<unsigned char>& sig) {
    // The key is borrowed from the certificate and must not be freed here.
    EVP_PKEY* key = X509_get0_pubkey(cert);
    if (!key) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // OpenSSL reports a mismatch as 0 and some errors as negative values, so only a result of
    // exactly 1 counts as valid.
    bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(data.data()),
                               data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// ---- records -------------------------------------------------------------------

std::string EmbeddedPath(const std::string& sha256Hex) { return TrustPath("embedded/" + sha256Hex); }

// Where a signature was given to a file, so that a later change of that
// file reads as a signature whose digest no longer matches.
std::string SignedPathRecord(const std::string& hostPath) {
    // realpath resolves links and relative parts, so different spellings of one file lead to the
    // same record. If it fails, the path is used as given. Hashing the path gives a file name of
    // fixed length.
    char* real = realpath(hostPath.c_str(), nullptr);
    std::string p = real ? real : hostPath;
    free(real);
    unsigned char d[32];
    Sha256Of(p.data(), p.size(), d);
    return TrustPath("signed-paths/" + HexOf(d, sizeof(d)));
}

// Rebuilds the bytes that were signed from the parsed lines. This only matches if the writer used
// the same form: key, one space, value, newline, in the same order and without blank lines.
// SignFile and AddToCatalog build their bodies this way.
std::string SignedText(const std::vector<std::pair<std::string, std::string>>& lines) {
    std::string out;
    for (const auto& [k, v] : lines) {
        if (k == "cert" || k == "signature") continue;
        out += k + " " + v + "\n";
    }
    return out;
}

// Signature lines of a record or catalog: the certificate and the signature
// over every other line.
std::string SignatureLines(X509* cert, EVP_PKEY* key, const std::string& signedText, std::string* error) {
    // An empty result means failure, and the callers test for that.
    std::vector<unsigned char> sig;
    if (!SignBytes(key, signedText, sig)) {
        if (error) *error = "signing failed";
        return {};
    }
    return "cert " + Base64(DerOf(cert)) + "\nsignature " + Base64(sig) + "\n";
}

struct SignedBlock {
    // The lines in file order; the order matters because SignedText puts the signed text together
    // from them.
    std::vector<std::pair<std::string, std::string>> lines;
    X509Ptr cert;
    // Says only that the signature fits the certificate stored in the same block. Whether that
    // certificate comes from the machine's root is decided by CheckChain.
    bool signatureValid = false;
};

// Parses a record or catalog; false when it is not one.
bool ReadSignedBlock(const std::string& text, const char* header, SignedBlock& block) {
    // Lines has split the header at its space ("winsim-catalog" and "1"), so it is joined again
    // for the comparison. Checking it keeps a catalog from being taken for an embedded record and
    // the reverse.
    block.lines = Lines(text);
    if (block.lines.empty() || block.lines[0].first + " " + block.lines[0].second != header) return false;
    std::vector<unsigned char> der, sig;
    for (const auto& [k, v] : block.lines) {
        if (k == "cert" && !FromBase64(v, der)) return false;
        if (k == "signature" && !FromBase64(v, sig)) return false;
    }
    if (der.empty() || sig.empty()) return false;
    block.cert = CertFromDer(der);
    if (!block.cert) return false;
    // A signature that does not fit still returns true. The callers thus tell text that is no
    // record, TRUST_E_NOSIGNATURE, from a record that was altered, TRUST_E_BAD_DIGEST.
    block.signatureValid = VerifyBytes(block.cert.get(), SignedText(block.lines), sig);
    return true;
}

const char kEmbeddedHeader[] = "winsim-signature 1";
const char kCatalogHeader[] = "winsim-catalog 1";

// ---- verification ----------------------------------------------------------------

struct Verdict {
    HRESULT result = TRUST_E_NOSIGNATURE;
    X509Ptr signer;  // set once a signature was found whose own check passed
};

// The chain has two links, the signer and the root. The issuer name is compared first, then the
// signature is checked with the root's key. The root is handed back even when a check fails, so
// that NewState can list it in the chain.
HRESULT CheckChain(X509* cert, X509Ptr& root) {
    root = LoadCert(TrustPath("root.crt"));
    if (!root) return CERT_E_UNTRUSTEDROOT;
    if (X509_check_issued(root.get(), cert) != X509_V_OK) return CERT_E_UNTRUSTEDROOT;
    EVP_PKEY* rootKey = X509_get0_pubkey(root.get());
    if (!rootKey || X509_verify(cert, rootKey) != 1) return CERT_E_CHAINING;
    return S_OK;
}

HRESULT CheckRevocation(X509* cert, DWORD revocationChecks, DWORD provFlags) {
    // WTD_REVOCATION_CHECK_NONE wins over everything else. Otherwise either the whole-chain
    // setting or one of the three check flags is enough.
    bool check = !(provFlags & WTD_REVOCATION_CHECK_NONE) &&
                 (revocationChecks == WTD_REVOKE_WHOLECHAIN ||
                  (provFlags & (WTD_REVOCATION_CHECK_END_CERT | WTD_REVOCATION_CHECK_CHAIN |
                                WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT)));
    if (!check) return S_OK;
    std::string state;
    // The result is not tested, because unrecognised text ends in the errors below anyway. The
    // "offline" entry that SetRevocation writes takes that way too.
    ReadFileWhole(RevocationPath(cert), state);
    if (state.rfind("good", 0) == 0) return S_OK;
    if (state.rfind("revoked", 0) == 0) return CERT_E_REVOKED;
    // No revocation data: from the cache only that is a failed check; with
    // retrieval allowed the revocation server could not be reached.
    return (provFlags & WTD_CACHE_ONLY_URL_RETRIEVAL) ? CERT_E_REVOCATION_FAILURE : CRYPT_E_REVOCATION_OFFLINE;
}

// Hashes the file behind the handle if there is one, otherwise the file at the path. In both cases
// hostPath is set before hashing, since VerifyEmbedded needs it to look up the signed-path record.
HRESULT HashOfSubject(const WINTRUST_FILE_INFO* file, unsigned char digest[32], std::string& hostPath) {
    if (file->hFile && file->hFile != INVALID_HANDLE_VALUE) {
        auto fo = ObjectAs<FileObject>(file->hFile);
        if (!fo || fo->IsDirectory()) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
        hostPath = fo->HostPath();
        return Sha256OfFd(fo->Fd(), digest) ? S_OK : CRYPT_E_FILE_ERROR;
    }
    if (!file->pcwszFilePath || !HostPathOf(file->pcwszFilePath, hostPath))
        return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    struct stat st;
    if (stat(hostPath.c_str(), &st) != 0) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    // A folder can be found by path but has no content to hash, so it gets an error of its own.
    if (S_ISDIR(st.st_mode)) return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    return Sha256OfHostFile(hostPath, digest) ? S_OK : CRYPT_E_FILE_ERROR;
}

// The record is found by the content's hash and not by the file's name, so an unchanged copy finds
// the signature of its original.
Verdict VerifyEmbedded(const WINTRUST_FILE_INFO* file) {
    Verdict v;
    unsigned char digest[32];
    std::string hostPath;
    v.result = HashOfSubject(file, digest, hostPath);
    if (v.result != S_OK) return v;
    std::string hex = HexOf(digest, sizeof(digest));
    std::string text;
    if (!ReadFileWhole(EmbeddedPath(hex), text)) {
        std::string signedHash;
        // No record for this content. If the path was signed before, the content has changed since
        // and the digest is reported as wrong; otherwise the file was never signed there.
        bool wasSigned = ReadFileWhole(SignedPathRecord(hostPath), signedHash);
        v.result = wasSigned ? TRUST_E_BAD_DIGEST : TRUST_E_NOSIGNATURE;
        return v;
    }
    SignedBlock block;
    if (!ReadSignedBlock(text, kEmbeddedHeader, block)) {
        v.result = TRUST_E_NOSIGNATURE;
        return v;
    }
    // The hash inside the record must match as well as its file name. A record stored under
    // another hash would still have a valid signature, but for different content.
    std::string recorded;
    for (const auto& [k, val] : block.lines)
        if (k == "sha256") recorded = val;
    if (!block.signatureValid || recorded != hex) {
        v.result = TRUST_E_BAD_DIGEST;
        return v;
    }
    // Only now is the signer set, so that NewState lists no signer for a signature that failed.
    v.signer = std::move(block.cert);
    v.result = S_OK;
    return v;
}

// The member file itself is not opened. The caller supplies its hash, as text in the tag and
// optionally as bytes, and this checks that the signed catalog lists it.
Verdict VerifyCatalogMember(const WINTRUST_CATALOG_INFO* info) {
    Verdict v;
    std::string host, text;
    if (!info->pcwszCatalogFilePath || !HostPathOf(info->pcwszCatalogFilePath, host) || !ReadFileWhole(host, text)) {
        v.result = CRYPT_E_FILE_ERROR;
        return v;
    }
    SignedBlock block;
    if (!ReadSignedBlock(text, kCatalogHeader, block)) {
        v.result = TRUST_E_NOSIGNATURE;
        return v;
    }
    if (!block.signatureValid) {
        v.result = TRUST_E_BAD_DIGEST;
        return v;
    }
    // 20 bytes is the length of a SHA-1 digest. Other lengths, including 0 when no hash is given,
    // are looked up as SHA256.
    const char* algorithm = info->cbCalculatedFileHash == 20 ? "SHA1" : "SHA256";
    std::string tag = info->pcwszMemberTag ? Upper(Narrow(info->pcwszMemberTag)) : "";
    bool listed = false;
    // Member lines hold the algorithm and the hash in upper case, as AddToCatalog writes them,
    // which is why the tag was put in upper case above.
    for (const auto& [k, val] : block.lines)
        if (k == "member" && val == std::string(algorithm) + " " + tag) listed = true;
    if (!listed) {
        v.result = TRUST_E_NOSIGNATURE;
        return v;
    }
    // When the hash bytes are given too, the tag has to be their hex form, or the listed member
    // would not be the file that was hashed.
    if (info->pbCalculatedFileHash &&
        HexOf(info->pbCalculatedFileHash, info->cbCalculatedFileHash, true) != tag) {
        v.result = TRUST_E_BAD_DIGEST;
        return v;
    }
    v.signer = std::move(block.cert);
    v.result = S_OK;
    return v;
}

// ---- provider state -------------------------------------------------------------

struct TrustState {
    // The members point at each other: data at signer and action, signer at certs, certs at
    // contexts, contexts at der. A state must therefore stay where it was allocated and must not
    // be copied.
    CRYPT_PROVIDER_DATA data{};
    GUID action{};
    CRYPT_PROVIDER_SGNR signer{};
    // Index 0 is the signing certificate, index 1 the root.
    CRYPT_PROVIDER_CERT certs[2]{};
    CERT_CONTEXT contexts[2]{};
    // Owns the bytes that pbCertEncoded of the matching context points to.
    std::vector<unsigned char> der[2];
};

std::mutex& StateMutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}
// The states not yet closed, guarded by StateMutex. A handle is valid only while its pointer is in
// this set.
std::unordered_set<TrustState*>& States() {
    static auto* s = new std::unordered_set<TrustState*>;
    return *s;
}

TrustState* NewState(WINTRUST_DATA* request, const GUID& action, const Verdict& v, X509* root) {
    auto* s = new TrustState;
    s->action = action;
    s->data.cbStruct = sizeof(CRYPT_PROVIDER_DATA);
    // The caller's structure is referenced, not copied, so it has to exist for as long as
    // pWintrustData is used.
    s->data.pWintrustData = request;
    s->data.pgActionID = &s->action;
    s->data.dwError = static_cast<DWORD>(v.result);
    s->data.dwEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    // The signer is known once its own signature check passed, so it is listed even when the chain
    // or revocation check failed. Callers can then still show who signed.
    if (v.signer) {
        X509* chain[2] = {v.signer.get(), root};
        DWORD count = root ? 2 : 1;
        for (DWORD i = 0; i < count; ++i) {
            s->der[i] = DerOf(chain[i]);
            s->contexts[i].dwCertEncodingType = X509_ASN_ENCODING;
            s->contexts[i].pbCertEncoded = s->der[i].data();
            s->contexts[i].cbCertEncoded = static_cast<DWORD>(s->der[i].size());
            s->certs[i].cbStruct = sizeof(CRYPT_PROVIDER_CERT);
            s->certs[i].pCert = &s->contexts[i];
            s->certs[i].fTrustedRoot = i == 1;
            s->certs[i].fSelfSigned = i == 1;
        }
        s->signer.cbStruct = sizeof(CRYPT_PROVIDER_SGNR);
        s->signer.csCertChain = count;
        s->signer.pasCertChain = s->certs;
        s->signer.dwError = static_cast<DWORD>(v.result);
        s->data.csSigners = 1;
        s->data.pasSigners = &s->signer;
    }
    // Registered only when completely filled, so FindState cannot return a half-built state.
    std::lock_guard<std::mutex> lock(StateMutex());
    States().insert(s);
    return s;
}

// The handle is only compared with the set and not dereferenced, so an old or foreign value gives
// null. The lock ends on return, so the caller must not use the result while another thread closes
// the state.
TrustState* FindState(HANDLE h) {
    std::lock_guard<std::mutex> lock(StateMutex());
    auto* s = static_cast<TrustState*>(h);
    return States().count(s) ? s : nullptr;
}

void FreeState(HANDLE h) {
    TrustState* s = nullptr;
    {
        std::lock_guard<std::mutex> lock(StateMutex());
        s = static_cast<TrustState*>(h);
        // Erasing under the lock makes sure that of two closing threads only one goes on to
        // delete. Null and unknown handles are ignored.
        if (!States().erase(s)) return;
    }
    delete s;
}

// ---- catalog administrator ------------------------------------------------------

struct CatObject {
    // Administrator and catalog handles share one set, and isAdmin tells them apart.
    explicit CatObject(bool admin) : isAdmin(admin) {}
    virtual ~CatObject() = default;
    bool isAdmin;
};
// Handles pass through void* and come back as CatObject*, so this base has to stay at the start of
// the object, here and in CatInfo.
struct CatAdmin : CatObject {
    CatAdmin(DigestKind k, std::string alg) : CatObject(true), kind(k), algorithm(std::move(alg)) {}
    DigestKind kind;
    std::string algorithm;  // "SHA1" or "SHA256"
};
struct CatInfo : CatObject {
    explicit CatInfo(std::wstring f) : CatObject(false), file(std::move(f)) {}
    // The catalog's full Windows path. An enumeration uses it to find the place where it
    // continues.
    std::wstring file;
};

std::mutex& CatMutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}
std::unordered_set<CatObject*>& CatObjects() {
    static auto* s = new std::unordered_set<CatObject*>;
    return *s;
}
void AddCatObject(CatObject* p) {
    std::lock_guard<std::mutex> lock(CatMutex());
    CatObjects().insert(p);
}
// The live object behind a handle, when it is of the kind asked for.
template <class T>
T* CatObjectOf(HANDLE h) {
    std::lock_guard<std::mutex> lock(CatMutex());
    auto* p = static_cast<CatObject*>(h);
    // Membership is tested before isAdmin is read, because a released object must not be touched.
    // A catalog handle passed as an administrator gives null, and the reverse.
    if (!p || !CatObjects().count(p) || p->isAdmin != std::is_same_v<T, CatAdmin>) return nullptr;
    return static_cast<T*>(p);
}
// True for only one caller per object; whoever gets true must delete it.
bool RemoveCatObject(CatObject* p) {
    std::lock_guard<std::mutex> lock(CatMutex());
    return p && CatObjects().erase(p);
}

// Catalog file names of the CatRoot folder, in name order.
std::vector<std::string> CatalogFiles(std::string& folderHost) {
    // folderHost is set for the caller, which builds file paths from it. A missing folder gives an
    // empty list.
    std::vector<std::string> names;
    if (!HostPathOf(CatalogFolder(), folderHost)) return names;
    DIR* d = opendir(folderHost.c_str());
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        // The extension matches in any case, and a name that is nothing but ".cat" is left out.
        if (n.size() > 4 && Upper(n.substr(n.size() - 4)) == ".CAT") names.push_back(n);
    }
    closedir(d);
    // readdir promises no order. Continuing an enumeration after the previous catalog works only
    // if each call sees the same order.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// ---- internal API ------------------------------------------------------------------

std::string HexOf(const unsigned char* bytes, size_t size, bool upper) {
    // High half of the byte first: 0x0F gives "0f". Catalog members use upper case, record names
    // lower case, and both are compared as text.
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

bool Sha256OfFd(int fd, unsigned char digest[32]) { return Digest(fd, DigestKind::Sha256, digest); }
bool Sha1OfFd(int fd, unsigned char digest[20]) { return Digest(fd, DigestKind::Sha1, digest); }

bool Sha256OfHostFile(const std::string& hostPath, unsigned char digest[32]) {
    int fd = open(hostPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    // open accepts folders for reading, so they are refused here before hashing.
    bool ok = fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode) && Sha256OfFd(fd, digest);
    close(fd);
    return ok;
}

std::wstring CatalogFolder() {
    return L"C:\\Windows\\System32\\CatRoot\\{F750E6C3-38EE-11D1-85E5-00C04FC295EE}";
}

// Stores two records: one under the content's hash with the signature, and one under the path that
// marks the file as signed. VerifyEmbedded uses the second only when the first is not found.
bool SignFile(const std::wstring& windowsPath, const std::wstring& signer, std::string* error) {
    std::string host;
    unsigned char digest[32];
    if (!HostPathOf(windowsPath, host) || !Sha256OfHostFile(host, digest)) {
        if (error) *error = "cannot read " + Narrow(windowsPath);
        return false;
    }
    TrustLock lock;
    X509Ptr cert;
    KeyPtr key;
    if (!LoadOrCreateSigner(signer, cert, key, error)) return false;
    std::string hex = HexOf(digest, sizeof(digest));
    // The text has to be exactly what SignedText rebuilds from it, or verification fails.
    std::string body = std::string(kEmbeddedHeader) + "\nsha256 " + hex + "\n";
    std::string sig = SignatureLines(cert.get(), key.get(), body, error);
    if (sig.empty()) return false;
    // The signature goes first. If it cannot be stored, the path is not marked, and the file does
    // not read as changed after signing.
    if (!WriteWhole(EmbeddedPath(hex), body + sig) || !WriteWhole(SignedPathRecord(host), hex + "\n")) {
        if (error) *error = "cannot store the signature of " + Narrow(windowsPath);
        return false;
    }
    return true;
}

// Adds one file to a catalog, creating the catalog if needed. The whole member list is written and
// signed again, so the signer given last signs the earlier members too.
bool AddToCatalog(const std::wstring& catalogName, const std::wstring& windowsPath, CatalogHash hashes,
                  const std::wstring& signer, std::string* error) {
    // The name becomes a single file name in the catalog folder, so separators and characters
    // Windows does not allow are refused.
    if (catalogName.empty() || catalogName.find_first_of(L"\\/:*?\"<>|") != std::wstring::npos) {
        if (error) *error = "invalid catalog name '" + Narrow(catalogName) + "'";
        return false;
    }
    std::string host;
    unsigned char sha256[32], sha1[20];
    int fd = HostPathOf(windowsPath, host) ? open(host.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    // Both digests are made from one descriptor, which works because each reads from offset 0 on
    // its own.
    bool ok = fd >= 0 && Sha256OfFd(fd, sha256) && Sha1OfFd(fd, sha1);
    if (fd >= 0) close(fd);
    if (!ok) {
        if (error) *error = "cannot read " + Narrow(windowsPath);
        return false;
    }
    std::string folder;
    if (!HostPathOf(CatalogFolder(), folder) || !MakeDirs(folder)) {
        if (error) *error = "cannot create the catalog folder";
        return false;
    }
    std::string path = folder + "/" + Narrow(catalogName) + ".cat";
    TrustLock lock;
    X509Ptr cert;
    KeyPtr key;
    if (!LoadOrCreateSigner(signer, cert, key, error)) return false;
    // The list is read, extended and written under the lock, so two processes adding at the same
    // time do not lose each other's members.
    std::vector<std::string> members;
    std::string existing;
    if (ReadFileWhole(path, existing))
        for (const auto& [k, v] : Lines(existing))
            if (k == "member") members.push_back(v);
    // Each test leaves a hash out only when the other one alone was asked for; a value that is
    // neither adds both.
    if (hashes != CatalogHash::Sha1) members.push_back("SHA256 " + HexOf(sha256, sizeof(sha256), true));
    if (hashes != CatalogHash::Sha256) members.push_back("SHA1 " + HexOf(sha1, sizeof(sha1), true));
    // Sorting brings equal entries together for std::unique, so adding the same unchanged file
    // twice leaves one line.
    std::sort(members.begin(), members.end());
    members.erase(std::unique(members.begin(), members.end()), members.end());
    std::string body = std::string(kCatalogHeader) + "\n";
    for (const auto& m : members) body += "member " + m + "\n";
    std::string sig = SignatureLines(cert.get(), key.get(), body, error);
    if (sig.empty()) return false;
    if (!WriteWhole(path, body + sig)) {
        if (error) *error = "cannot write " + path;
        return false;
    }
    return true;
}

// Creates the signer if it does not exist yet, so a state can be set before anything is signed.
bool SetRevocation(const std::wstring& signer, Revocation state, std::string* error) {
    TrustLock lock;
    X509Ptr cert;
    KeyPtr key;
    if (!LoadOrCreateSigner(signer, cert, key, error)) return false;
    const char* text = state == Revocation::Good ? "good\n" : state == Revocation::Revoked ? "revoked\n" : "offline\n";
    if (!WriteWhole(RevocationPath(cert.get()), text)) {
        if (error) *error = "cannot record the revocation state";
        return false;
    }
    return true;
}

}  // namespace winsim

using namespace winsim;

// ---- WinTrust ------------------------------------------------------------------------

LONG WinVerifyTrust(HWND, GUID* actionId, LPVOID data) {
    // Order of calls: VERIFY, then the helper functions on hWVTStateData, then CLOSE.
    static const GUID kGenericVerifyV2 = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    auto* request = static_cast<WINTRUST_DATA*>(data);
    // The structure must reach to the end of dwProvFlags, the last member read here; shorter ones
    // are refused before anything else in them is used.
    if (!actionId || !request || request->cbStruct < offsetof(WINTRUST_DATA, dwProvFlags) + sizeof(DWORD))
        return E_INVALIDARG;
    if (*actionId != kGenericVerifyV2) return TRUST_E_ACTION_UNKNOWN;
    // Handled before the subject is looked at, so a closing request needs no valid file or catalog
    // pointer.
    if (request->dwStateAction == WTD_STATEACTION_CLOSE) {
        FreeState(request->hWVTStateData);
        request->hWVTStateData = nullptr;
        return ERROR_SUCCESS;
    }
    if (request->dwStateAction != WTD_STATEACTION_VERIFY && request->dwStateAction != WTD_STATEACTION_IGNORE)
        return E_INVALIDARG;

    Verdict v;
    if (request->dwUnionChoice == WTD_CHOICE_FILE && request->pFile) {
        v = VerifyEmbedded(request->pFile);
    } else if (request->dwUnionChoice == WTD_CHOICE_CATALOG && request->pCatalog) {
        v = VerifyCatalogMember(request->pCatalog);
    } else {
        v.result = TRUST_E_SUBJECT_FORM_UNKNOWN;
    }
    X509Ptr root;
    // Each check runs only if the one before passed, so the first failure is the result and signer
    // is never null here.
    if (v.result == S_OK) v.result = CheckChain(v.signer.get(), root);
    if (v.result == S_OK) v.result = CheckRevocation(v.signer.get(), request->fdwRevocationChecks, request->dwProvFlags);
    // VERIFY makes a state after a failure too, and the caller has to close it. It overwrites the
    // handle, so a former state must be closed first. IGNORE stores nothing.
    if (request->dwStateAction == WTD_STATEACTION_VERIFY)
        request->hWVTStateData = NewState(request, *actionId, v, root.get());
    return v.result;
}

CRYPT_PROVIDER_DATA* WTHelperProvDataFromStateData(HANDLE stateData) {
    TrustState* s = FindState(stateData);
    return s ? &s->data : nullptr;
}

CRYPT_PROVIDER_SGNR* WTHelperGetProvSignerFromChain(CRYPT_PROVIDER_DATA* providerData, DWORD signerIndex,
                                                    BOOL counterSigner, DWORD counterSignerIndex) {
    // States made here have no counter-signers, so asking for one gives null.
    if (!providerData || signerIndex >= providerData->csSigners) return nullptr;
    CRYPT_PROVIDER_SGNR* signer = &providerData->pasSigners[signerIndex];
    if (!counterSigner) return signer;
    if (counterSignerIndex >= signer->csCounterSigners) return nullptr;
    return &signer->pasCounterSigners[counterSignerIndex];
}

DWORD CertGetNameStringW(PCCERT_CONTEXT certContext, DWORD type, DWORD flags, void*, LPWSTR nameString,
                         DWORD nameStringChars) {
    std::wstring name;
    const unsigned char* p = certContext ? certContext->pbCertEncoded : nullptr;
    // The name is read from the DER bytes alone. A null context or unreadable data leaves the name
    // empty and is not a separate error.
    X509Ptr cert(p ? d2i_X509(nullptr, &p, certContext->cbCertEncoded) : nullptr);
    if (cert && type == CERT_NAME_SIMPLE_DISPLAY_TYPE) {
        X509_NAME* subject = (flags & CERT_NAME_ISSUER_FLAG) ? X509_get_issuer_name(cert.get())
                                                              : X509_get_subject_name(cert.get());
        // The first of common name, organisational unit, organisation and
        // e-mail address that the name holds.
        for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
            int at = X509_NAME_get_index_by_NID(subject, nid, -1);
            if (at < 0) continue;
            unsigned char* utf8 = nullptr;
            int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
            // An entry that is empty or cannot be converted leaves name empty, and the loop goes
            // on with the next kind.
            if (n > 0) name = Widen(std::string(reinterpret_cast<char*>(utf8), static_cast<size_t>(n)));
            OPENSSL_free(utf8);
            if (!name.empty()) break;
        }
    }
    // Counts the terminator. For "Example" the size asked for is 8; a buffer of 5 gets "Exam" and
    // the terminator, and 5 is returned. Without a name the result is 1.
    DWORD needed = static_cast<DWORD>(name.size()) + 1;
    if (!nameString || nameStringChars == 0) return needed;
    DWORD copy = std::min<DWORD>(static_cast<DWORD>(name.size()), nameStringChars - 1);
    std::memcpy(nameString, name.data(), copy * sizeof(WCHAR));
    nameString[copy] = L'\0';
    return copy + 1;
}

// ---- catalog administrator ----------------------------------------------------------

BOOL CryptCATAdminAcquireContext2(HCATADMIN* catAdmin, const GUID*, LPCWSTR hashAlgorithm, PCCERT_STRONG_SIGN_PARA,
                                  DWORD flags) {
    if (!catAdmin || flags != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *catAdmin = nullptr;
    // No algorithm means SHA1. Names are compared in upper case, so "sha256" is accepted, and the
    // stored form matches the member lines.
    std::string alg = hashAlgorithm ? Upper(Narrow(hashAlgorithm)) : "SHA1";
    if (alg != "SHA1" && alg != "SHA256") {
        SetLastError(static_cast<DWORD>(NTE_BAD_ALGID));
        return FALSE;
    }
    auto* admin = new CatAdmin(alg == "SHA1" ? DigestKind::Sha1 : DigestKind::Sha256, alg);
    AddCatObject(admin);
    *catAdmin = admin;
    return TRUE;
}

BOOL CryptCATAdminReleaseContext(HCATADMIN catAdmin, DWORD) {
    auto* admin = CatObjectOf<CatAdmin>(catAdmin);
    // If another thread released the object after the lookup, the removal fails and it is not
    // deleted twice.
    if (!admin || !RemoveCatObject(admin)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    delete admin;
    return TRUE;
}

BOOL CryptCATAdminCalcHashFromFileHandle2(HCATADMIN catAdmin, HANDLE file, DWORD* hashSize, BYTE* hash, DWORD flags) {
    auto* admin = CatObjectOf<CatAdmin>(catAdmin);
    if (!admin || !hashSize || flags != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD size = static_cast<DWORD>(DigestSize(admin->kind));
    // Asking for the size needs no file; the file handle is checked only after both size answers.
    if (!hash) {
        *hashSize = size;
        return TRUE;
    }
    if (*hashSize < size) {
        *hashSize = size;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    auto fo = ObjectAs<FileObject>(file);
    if (!fo || fo->IsDirectory()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The digest is made in a buffer of its own, so the caller's hash stays unchanged if reading
    // fails.
    std::vector<unsigned char> digest(size);
    if (!Digest(fo->Fd(), admin->kind, digest.data())) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    std::memcpy(hash, digest.data(), size);
    *hashSize = size;
    return TRUE;
}

HCATINFO CryptCATAdminEnumCatalogFromHash(HCATADMIN catAdmin, BYTE* hash, DWORD hashSize, DWORD flags,
                                          HCATINFO* previousCatInfo) {
    auto* admin = CatObjectOf<CatAdmin>(catAdmin);
    if (!admin || !hash || hashSize == 0 || flags != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Continuing an enumeration starts after the previous catalog, which is
    // released here.
    std::wstring after;
    if (previousCatInfo && *previousCatInfo) {
        auto* prev = CatObjectOf<CatInfo>(*previousCatInfo);
        if (!prev) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        // Copied before the release, which deletes prev together with its file name.
        after = prev->file;
        CryptCATAdminReleaseCatalogContext(catAdmin, prev, 0);
        *previousCatInfo = nullptr;
    }
    // The same form as a member line's value: algorithm, space, upper-case hex. An administrator
    // for SHA1 thus never finds SHA256 entries.
    std::string member = admin->algorithm + " " + HexOf(hash, hashSize, true);
    std::string folderHost;
    bool skipping = !after.empty();
    for (const auto& name : CatalogFiles(folderHost)) {
        std::wstring file = CatalogFolder() + L"\\" + Widen(name);
        // Passes over the catalogs up to and including the previous one. With a.cat, b.cat and
        // c.cat and a.cat as the previous, the search begins at b.cat.
        if (skipping) {
            if (file == after) skipping = false;
            continue;
        }
        std::string text;
        if (!ReadFileWhole(folderHost + "/" + name, text)) continue;
        for (const auto& [k, v] : Lines(text)) {
            // One hit per catalog is enough. The catalog's signature is not looked at here; that
            // is the job of WinVerifyTrust with WTD_CHOICE_CATALOG.
            if (k == "member" && v == member) {
                auto* info = new CatInfo(file);
                AddCatObject(info);
                return info;
            }
        }
    }
    // Also how a finished enumeration ends: null with ERROR_NOT_FOUND means there are no more
    // catalogs.
    SetLastError(ERROR_NOT_FOUND);
    return nullptr;
}

BOOL CryptCATCatalogInfoFromContext(HCATINFO catInfo, CATALOG_INFO* info, DWORD flags) {
    auto* cat = CatObjectOf<CatInfo>(catInfo);
    if (!cat || !info || info->cbStruct < sizeof(CATALOG_INFO) || flags != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::wstring& file = cat->file;
    // The terminator must fit too, so a path of MAX_PATH characters is already too long.
    if (file.size() >= MAX_PATH) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(info->wszCatalogFile, file.c_str(), (file.size() + 1) * sizeof(WCHAR));
    return TRUE;
}

BOOL CryptCATAdminReleaseCatalogContext(HCATADMIN catAdmin, HCATINFO catInfo, DWORD) {
    auto* cat = CatObjectOf<CatInfo>(catInfo);
    // Both handles have to be live and of the right kind, but a catalog is not tied to the
    // administrator that found it. Release catalogs before the last administrator, as this call
    // needs one.
    if (!CatObjectOf<CatAdmin>(catAdmin) || !cat || !RemoveCatObject(cat)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    delete cat;
    return TRUE;
}
