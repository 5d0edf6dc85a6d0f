/*
 * Signs update manifests with two fixed key pairs. Private keys are computed anew on each use, so
 * the public key given to the service and the signature made later match without shared state.
 * ManifestFields supplies the text to sign.
 */
#include "service/host/tests/support/update_support.h"

#include <cstring>

#include "platform/trust/sim_trust.h"

namespace {

void PrivateKey(bool backup, unsigned char key[32]) {
    // Two distinct fixed sequences: 0x40 to 0x5F for the backup key, and 0x11 to 0x6E in steps of
    // 3 for the other. Neither overflows a byte.
    for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(backup ? 0x40 + i : 0x11 + i * 3);
}

UpdateSigningKey KeyOf(const std::string& id, bool backup) {
    unsigned char priv[32];
    PrivateKey(backup, priv);
    UpdateSigningKey key;
    key.id = id;
    winsim::EcdsaP256PublicKey(priv, key.point);
    return key;
}

}  // namespace

// The id is only a label: another id still gives the same key pair.
UpdateSigningKey TestUpdateKey(const std::string& id) { return KeyOf(id, false); }
UpdateSigningKey TestBackupKey() { return KeyOf("brackmoor-update-backup", true); }

// `id` and `backup` are independent, so a test can name one key and sign with the other. The 64
// signature bytes become 88 base64 characters.
std::string SignatureFileFor(const std::string& manifest, const std::string& id, bool backup) {
    unsigned char priv[32];
    PrivateKey(backup, priv);
    unsigned char sig[64];
    winsim::EcdsaP256SignSha256(priv, manifest, sig);
    return "ES256 " + id + " " + winsim::Base64Encode(sig, sizeof sig) + "\n";
}

// Values are inserted without escaping, and `build` and `size` without quotes, so tests can also
// form invalid JSON. `base` must end in a slash, as "setup.exe" is appended directly.
std::string ManifestFields::Text(const std::string& base) const {
    const std::string address = url.empty() ? base + "setup.exe" : url;
    return "{\"format\":1,\"product\":\"Brackmoor\",\"channel\":\"" + channel + "\",\"version\":\"" + version +
           "\",\"build\":" + build + ",\"date\":\"" + date + "\",\"url\":\"" + address + "\",\"size\":" + size +
           ",\"sha256\":\"" + sha256 + "\"" + extra + "}";
}
