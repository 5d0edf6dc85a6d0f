// The update manifest, its detached ECDSA P-256 signature and the built-in
// table of signing keys.
#include <cstring>
#include <mutex>

#include "platform/win.h"
#include "service/host/update.h"
#include "shared/json.h"
#include "shared/text.h"

#ifndef BM_UPDATE_BASE_URL
#define BM_UPDATE_BASE_URL "https://update.brackmoor.com/"
#endif
#ifndef BM_UPDATE_KEY_PRIMARY
#define BM_UPDATE_KEY_PRIMARY ""
#endif
#ifndef BM_UPDATE_KEY_BACKUP
#define BM_UPDATE_KEY_BACKUP ""
#endif

namespace {

// The lock guards the other three fields. The made flag records that baseUrl and keys are filled,
// either by Make on first use or by the testing setter.
struct Settings {
    std::mutex lock;
    bool made = false;
    std::wstring baseUrl;
    std::vector<UpdateSigningKey> keys;
};

// The object is created on first use and never deleted, so references into it stay usable even
// while static destructors run at process exit.
Settings& S() {
    static Settings* s = new Settings;
    return *s;
}

// 128 hexadecimal digits; anything else leaves the point zero, which no
// import accepts, so nothing verifies against a key that was not supplied.
UpdateSigningKey KeyFromHex(const char* id, const char* hex) {
    UpdateSigningKey key;
    key.id = id;
    if (strlen(hex) != 128) return key;
    for (int i = 0; i < 64; ++i) {
        unsigned value = 0;
        for (int j = 0; j < 2; ++j) {
            const char c = hex[i * 2 + j];
            const int digit = c >= '0' && c <= '9' ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            // Returns a fresh key instead of the half-filled one, so bytes already decoded before
            // the bad digit are dropped.
            if (digit < 0) return UpdateSigningKey{id, {}};
            // The first digit ends up in the high half of the byte: "4f" gives 4, then 4 * 16 + 15
            // = 79.
            value = value * 16 + static_cast<unsigned>(digit);
        }
        key.point[i] = static_cast<unsigned char>(value);
    }
    return key;
}

// The caller must hold the settings lock, because the flag is tested and set here without any
// locking of its own.
void Make(Settings& s) {
    if (s.made) return;
    s.made = true;
    s.baseUrl = FromUtf8(BM_UPDATE_BASE_URL);
    s.keys = {KeyFromHex("brackmoor-update", BM_UPDATE_KEY_PRIMARY),
              KeyFromHex("brackmoor-update-backup", BM_UPDATE_KEY_BACKUP)};
}

// Returning false lets a caller store the message and leave in one statement. A null error pointer
// means the caller does not want the text.
bool Fail(std::wstring* error, const std::wstring& text) {
    if (error) *error = text;
    return false;
}

// A value that is not a string gives an empty text, and the caller decides what that means: an
// empty version is refused later, while an empty date is accepted.
std::wstring TextOf(const Json& root, const char* key) {
    const Json& value = root.Get(key);
    return value.kind == Json::String ? FromUtf8(value.stringValue) : std::wstring();
}

bool VersionValid(const std::wstring& version) {
    int dots = 0;
    int digits = 0;
    for (wchar_t c : version) {
        if (c >= L'0' && c <= L'9') {
            if (++digits > 4) return false;
        } else if (c == L'.') {
            if (digits == 0) return false;
            ++dots;
            digits = 0;
        } else {
            return false;
        }
    }
    return dots == 2 && digits > 0;
}

// Both bounds are inclusive, and out is written only on success.
bool IntegralIn(const Json& value, int64_t low, int64_t high, int64_t& out) {
    if (!value.IsInteger()) return false;
    const int64_t n = value.AsInt64();
    if (n < low || n > high) return false;
    out = n;
    return true;
}

bool InstallerUrlValid(const std::wstring& url, const std::wstring& base) {
    // Asks for at least one character between the base and the extension, which also keeps the
    // substr below in range. With a base of 29 characters, 33 is refused and 34 is the shortest
    // length that goes on.
    if (url.size() <= base.size() + 4) return false;
    if (url.compare(0, base.size(), base) != 0) return false;
    // Refusing the percent sign also rules out escaped characters, so the search for two dots
    // below cannot be sidestepped by writing them in escaped form.
    if (url.find_first_of(L"?#\\ \"'<>%") != std::wstring::npos) return false;
    if (url.find(L"..") != std::wstring::npos) return false;
    return EqualsNoCase(url.substr(url.size() - 4), L".exe");
}

}  // namespace

// Returns a copy made while the lock is still held, so the caller's text is not affected by a
// later change of the settings.
std::wstring UpdateBaseUrl() {
    Settings& s = S();
    std::lock_guard<std::mutex> lock(s.lock);
    Make(s);
    return s.baseUrl;
}

// The lock covers only the filling. The caller reads through the reference after it is released,
// so the keys must not be replaced while someone is still going through them.
const std::vector<UpdateSigningKey>& UpdateSigningKeys() {
    Settings& s = S();
    std::lock_guard<std::mutex> lock(s.lock);
    Make(s);
    return s.keys;
}

void SetUpdateSettingsForTesting(const std::wstring& baseUrl, const std::vector<UpdateSigningKey>& keys) {
    Settings& s = S();
    std::lock_guard<std::mutex> lock(s.lock);
    // Marks the settings as filled so that a later Make does not put the built-in values back over
    // these.
    s.made = true;
    s.baseUrl = baseUrl;
    s.keys = keys;
}

// The signature text has the form "ES256 <key id> <Base64>". The hash is taken over the manifest
// bytes exactly as passed in, so this needs the text as it was received; even a changed line
// ending makes the check fail.
bool VerifyManifestSignature(const std::string& manifest, const std::string& signature, std::wstring* error) {
    // Works on a copy with trailing line ends and spaces removed, since they would otherwise count
    // towards the exact length demanded of the Base64 part.
    std::string line = signature;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();

    const size_t first = line.find(' ');
    const size_t second = first == std::string::npos ? std::string::npos : line.find(' ', first + 1);
    if (first == std::string::npos || second == std::string::npos || line.compare(0, first, "ES256") != 0 ||
        first != 5)
        return Fail(error, L"the manifest signature has an unknown format");

    const std::string keyId = line.substr(first + 1, second - first - 1);
    const std::string encoded = line.substr(second + 1);
    const UpdateSigningKey* key = nullptr;
    // The id must match byte for byte and selects a single key. If that key does not verify the
    // signature, the others are not tried.
    for (const UpdateSigningKey& entry : UpdateSigningKeys())
        if (entry.id.size() == keyId.size() && memcmp(entry.id.data(), keyId.data(), keyId.size()) == 0) {
            key = &entry;
            break;
        }
    if (!key) return Fail(error, L"the manifest is signed with an unknown key");

    BYTE rs[64];
    DWORD rsSize = sizeof rs;
    // 64 bytes take 88 Base64 characters: 21 full groups for 63 bytes and one padded group for the
    // last. The same length can also encode 65 or 66 bytes, which do not fit the buffer and make
    // the call fail.
    if (encoded.size() != 88 ||
        !CryptStringToBinaryA(encoded.c_str(), static_cast<DWORD>(encoded.size()), CRYPT_STRING_BASE64, rs, &rsSize,
                              nullptr, nullptr) ||
        rsSize != 64)
        return Fail(error, L"the manifest signature is damaged");

    UCHAR digest[32];
    BCRYPT_ALG_HANDLE sha = nullptr;
    bool hashed = BCryptOpenAlgorithmProvider(&sha, BCRYPT_SHA256_ALGORITHM, nullptr, 0) == STATUS_SUCCESS;
    if (hashed) {
        // BCryptHash takes a pointer to non-const bytes, hence the copy of the manifest.
        std::string bytes = manifest;
        hashed = NT_SUCCESS(BCryptHash(sha, nullptr, 0, reinterpret_cast<PUCHAR>(bytes.data()),
                                       static_cast<ULONG>(bytes.size()), digest, sizeof digest));
        BCryptCloseAlgorithmProvider(sha, 0);
    }
    if (!hashed) return Fail(error, L"cannot compute SHA-256");

    UCHAR blob[sizeof(BCRYPT_ECCKEY_BLOB) + 64];
    // The 32 is the size of one coordinate. The import expects X and then Y directly behind this
    // header, which is how the 64 bytes of the point are laid out.
    BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32};
    memcpy(blob, &header, sizeof header);
    memcpy(blob + sizeof header, key->point, 64);
    BCRYPT_ALG_HANDLE ecdsa = nullptr;
    bool valid = false;
    if (BCryptOpenAlgorithmProvider(&ecdsa, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0) == STATUS_SUCCESS) {
        BCRYPT_KEY_HANDLE handle = nullptr;
        if (BCryptImportKeyPair(ecdsa, nullptr, BCRYPT_ECCPUBLIC_BLOB, &handle, blob, sizeof blob, 0) ==
            STATUS_SUCCESS) {
            // CNG takes an ECDSA signature as raw r followed by s, 32 bytes each, so the decoded
            // bytes go in without any DER unwrapping.
            valid = BCryptVerifySignature(handle, nullptr, digest, sizeof digest, rs, sizeof rs, 0) == STATUS_SUCCESS;
            BCryptDestroyKey(handle);
        }
        BCryptCloseAlgorithmProvider(ecdsa, 0);
    }
    // A provider that does not open, a key that does not import and a signature that does not
    // match all end here, because valid starts as false.
    if (!valid) return Fail(error, L"the manifest signature is not valid");
    return true;
}

// Checks the content only; the signature is the business of VerifyManifestSignature. The caller's
// manifest is assigned after every check has passed, so a refused text leaves it unchanged.
bool ParseUpdateManifest(const std::string& text, const std::wstring& channel, UpdateManifest& manifest,
                         std::wstring* error) {
    Json root;
    // The size is tested first, so an oversized text never reaches the parser.
    if (text.size() > kUpdateManifestMaxBytes || !Json::Parse(text, root) || root.kind != Json::Object)
        return Fail(error, L"the update manifest is not valid JSON");

    const Json& format = root.Get("format");
    // A format that is not a number counts as 0 and is refused like any other unknown one.
    if ((format.kind == Json::Number ? format.AsInt64() : 0) != 1) return Fail(error, L"unknown manifest format");
    const Json& product = root.Get("product");
    if (product.kind != Json::String || product.stringValue != "Brackmoor")
        return Fail(error, L"the manifest is not for Brackmoor");
    const std::wstring published = TextOf(root, "channel");
    // Ties the manifest to the channel asked for, so one published for a different channel is
    // refused even if its signature is good.
    if (published != channel) return Fail(error, L"the manifest is for another channel (" + published + L")");
    const std::wstring version = TextOf(root, "version");
    if (!VersionValid(version)) return Fail(error, L"invalid version in the manifest");
    int64_t build = 0;
    if (!IntegralIn(root.Get("build"), 1, kUpdateMaxBuild, build))
        return Fail(error, L"invalid build number in the manifest");
    const std::wstring date = TextOf(root, "date");
    const std::wstring url = TextOf(root, "url");
    const std::wstring base = UpdateBaseUrl();
    if (!InstallerUrlValid(url, base)) return Fail(error, L"the installer address is not on " + base);
    int64_t size = 0;
    if (!IntegralIn(root.Get("size"), 1, kUpdateMaxInstallerSize, size)) return Fail(error, L"invalid installer size");
    std::wstring sha = TextOf(root, "sha256");
    // Upper-case digits are accepted but folded, so the stored hash has a single spelling.
    for (wchar_t& c : sha)
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    if (sha.size() != 64 || sha.find_first_not_of(L"0123456789abcdef") != std::wstring::npos)
        return Fail(error, L"invalid SHA-256 in the manifest");

    UpdateManifest out;
    out.channel = published;
    out.version = version;
    out.build = build;
    out.date = date;
    out.url = url;
    out.size = size;
    out.sha256 = sha;
    // Notes that are too long are shortened, not refused; missing text in them does not stop an
    // update either.
    out.notes_sk = Utf16Prefix(TextOf(root, "notes_sk"), kUpdateNotesMaxUnits);
    out.notes_en = Utf16Prefix(TextOf(root, "notes_en"), kUpdateNotesMaxUnits);
    manifest = std::move(out);
    return true;
}
