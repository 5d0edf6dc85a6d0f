// A signer of update manifests for tests: its own P-256 key pair, the
// signature file of a manifest text, and manifests built from fields.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "service/host/update.h"

// The key the tests sign with, listed as "brackmoor-update".
UpdateSigningKey TestUpdateKey(const std::string& id = "brackmoor-update");
// A second key pair, for "brackmoor-update-backup".
UpdateSigningKey TestBackupKey();
// "ES256 <id> <base64 r||s>\n" over the text's exact bytes, signed with the
// test key (or the backup key).
std::string SignatureFileFor(const std::string& manifest, const std::string& id = "brackmoor-update",
                             bool backup = false);

struct ManifestFields {
    std::string channel = "stable";
    std::string version = "1.2.3";
    std::string build = "49";  // JSON text of the member
    std::string date = "2026-12-01";
    std::string url;           // default: <base>setup.exe
    std::string size = "1024";
    std::string sha256 = std::string(64, 'a');
    std::string extra;         // more members, e.g. ,"notes_en":"x"
    std::string Text(const std::string& base) const;
};
