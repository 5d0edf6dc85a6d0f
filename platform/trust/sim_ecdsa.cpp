// Test-side ECDSA P-256 signing and Base64, for signatures the system checks.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>

#include <cstring>

#include "platform/trust/libcrypto.h"
#include "platform/trust/sim_trust.h"

namespace winsim {
namespace {

// Builds a whole key pair from the bare scalar. EVP_PKEY_fromdata takes the public point as given
// data, so the point is computed here first as the scalar times the curve's generator. The result
// is null for any failure, and otherwise belongs to the caller, who frees it with EVP_PKEY_free.
EVP_PKEY* PrivateKey(const unsigned char privateKey[32]) {
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    BIGNUM* d = BN_bin2bn(privateKey, 32, nullptr);
    EC_POINT* q = group ? EC_POINT_new(group) : nullptr;
    EVP_PKEY* pkey = nullptr;
    unsigned char point[65];
    // A valid scalar lies from 1 to the group order minus 1. Zero would give the point at
    // infinity, which has no 65-byte encoding.
    if (group && d && q && !BN_is_zero(d) && BN_cmp(d, EC_GROUP_get0_order(group)) < 0 &&
        EC_POINT_mul(group, q, d, nullptr, nullptr, nullptr) == 1 &&
        EC_POINT_point2oct(group, q, POINT_CONVERSION_UNCOMPRESSED, point, sizeof point, nullptr) == sizeof point) {
        char name[] = "prime256v1";
        // The private scalar as a native-endian BIGNUM parameter.
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, name, 0),
                               OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point),
                               OSSL_PARAM_construct_end(), OSSL_PARAM_construct_end()};
        // The array must outlive the EVP_PKEY_fromdata call, because the parameter below only
        // points at it.
        unsigned char native[32];
        BN_bn2nativepad(d, native, sizeof native);
        // This replaces the first of the two end markers; the second still closes the list.
        params[2] = OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_PRIV_KEY, native, sizeof native);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
        // A failed import leaves pkey null, which is what both callers test.
        if (ctx && EVP_PKEY_fromdata_init(ctx) == 1) EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEYPAIR, params);
        EVP_PKEY_CTX_free(ctx);
    }
    EC_POINT_free(q);
    BN_free(d);
    EC_GROUP_free(group);
    return pkey;
}

}  // namespace

bool EcdsaP256PublicKey(const unsigned char privateKey[32], unsigned char publicKey[64]) {
    EVP_PKEY* pkey = PrivateKey(privateKey);
    if (!pkey) return false;
    unsigned char point[65];
    size_t size = 0;
    const bool ok = EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &size) == 1 &&
                    size == sizeof point;
    // The uncompressed encoding is one format byte followed by X and Y, so the copy starts at the
    // second byte. On failure publicKey is left untouched.
    if (ok) memcpy(publicKey, point + 1, 64);
    EVP_PKEY_free(pkey);
    return ok;
}

bool EcdsaP256SignSha256(const unsigned char privateKey[32], const std::string& data, unsigned char signature[64]) {
    EVP_PKEY* pkey = PrivateKey(privateKey);
    if (!pkey) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // For P-256 the DER form takes at most 72 bytes: a 2-byte header and two integers of up to 35
    // bytes each.
    unsigned char der[128];
    size_t derSize = sizeof der;
    bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
              EVP_DigestSign(ctx, der, &derSize, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    if (!ok) return false;
    const unsigned char* p = der;
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derSize));
    if (!sig) return false;
    // DER drops leading zero bytes, so r or s can be shorter than 32 bytes; the padding puts them
    // back and keeps s at offset 32.
    ok = BN_bn2binpad(ECDSA_SIG_get0_r(sig), signature, 32) == 32 &&
         BN_bn2binpad(ECDSA_SIG_get0_s(sig), signature + 32, 32) == 32;
    ECDSA_SIG_free(sig);
    return ok;
}

std::string Base64Encode(const unsigned char* bytes, size_t size) {
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < size; i += 3) {
        const unsigned a = bytes[i];
        const unsigned b = i + 1 < size ? bytes[i + 1] : 0;
        const unsigned c = i + 2 < size ? bytes[i + 2] : 0;
        // Three bytes make 24 bits, read as four 6-bit digits: "Man" is 0x4D616E, which gives 19,
        // 22, 5, 46 and so "TWFu". Absent bytes count as zero and their digits become "=", so "M"
        // alone gives "TQ==".
        const unsigned n = (a << 16) | (b << 8) | c;
        out += kDigits[(n >> 18) & 63];
        out += kDigits[(n >> 12) & 63];
        out += i + 1 < size ? kDigits[(n >> 6) & 63] : '=';
        out += i + 2 < size ? kDigits[n & 63] : '=';
    }
    return out;
}

}  // namespace winsim
