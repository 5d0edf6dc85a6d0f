// Any bytes as an update manifest and as its signature file: both parsers
// end, a refused manifest is left untouched with a reason, an accepted one
// keeps every limit it checks, and no forged signature verifies.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "service/host/update.h"
#include "shared/text.h"

namespace {

// The published RFC 6979 P-256 test point: a real key that no input here
// has a signature of.
const UpdateSigningKey& TestKey() {
    static const UpdateSigningKey key = [] {
        const char hex[] =
            "60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6"
            "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299";
        UpdateSigningKey k;
        k.id = "brackmoor-update";
        for (int i = 0; i < 64; ++i) k.point[i] = static_cast<unsigned char>(std::stoi(std::string(hex + i * 2, 2), nullptr, 16));
        return k;
    }();
    return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool settings = [] {
        SetUpdateSettingsForTesting(L"https://updates.test/", {TestKey()});
        return true;
    }();
    (void)settings;
    const std::string text(reinterpret_cast<const char*>(data), size);

    UpdateManifest m;
    m.version = L"untouched";
    std::wstring error;
    if (!ParseUpdateManifest(text, L"stable", m, &error)) {
        if (error.empty() || m.version != L"untouched") abort();
    } else {
        if (size > kUpdateManifestMaxBytes || m.channel != L"stable" || m.build < 1 || m.build > kUpdateMaxBuild ||
            m.size < 1 || m.size > kUpdateMaxInstallerSize || m.sha256.size() != 64 ||
            m.url.rfind(L"https://updates.test/", 0) != 0 || m.url.find(L"..") != std::wstring::npos ||
            Utf16Length(m.notes_en) > kUpdateNotesMaxUnits || Utf16Length(m.notes_sk) > kUpdateNotesMaxUnits)
            abort();
    }

    // The first line is the signature file, the rest the manifest.
    const size_t split = text.find('\n');
    const std::string signature = split == std::string::npos ? text : text.substr(0, split + 1);
    const std::string manifest = split == std::string::npos ? std::string() : text.substr(split + 1);
    std::wstring sigError;
    if (VerifyManifestSignature(manifest, signature, &sigError) || sigError.empty()) abort();
    return 0;
}
