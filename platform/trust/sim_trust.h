// Records the simulated machine keeps about program files, which Windows
// keeps inside them or in its own databases: Authenticode signatures and
// catalogs issued under the machine's code-signing root, version resources,
// and whether the volume keeps a change journal. Internal to the platform
// layer, its tool and tests.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace winsim {

// Gives the file's current content an embedded signature by `signer`, a
// code-signing certificate issued under the machine's root (both are made on
// first use). An empty signer name gives a certificate without a subject
// name. Any later change of the content loses the signature.
bool SignFile(const std::wstring& windowsPath, const std::wstring& signer, std::string* error);

// The folder of the system catalogs (*.cat), as a Windows path.
std::wstring CatalogFolder();
enum class CatalogHash { Sha256, Sha1, Both };
// Lists the file's current content in the catalog `catalogName` (made when
// missing) and signs the catalog again by `signer`.
bool AddToCatalog(const std::wstring& catalogName, const std::wstring& windowsPath, CatalogHash hashes,
                  const std::wstring& signer, std::string* error);

// What the machine knows about the revocation of a signer's certificate:
// Good and Revoked are cached revocation data; Offline means none is cached
// and none can be fetched. A new signer starts Good.
enum class Revocation { Good, Revoked, Offline };
bool SetRevocation(const std::wstring& signer, Revocation state, std::string* error);

// A version resource: the fixed part, the translation table and the string
// tables (one per language and code page).
struct VersionString {
    uint16_t language = 0x0409;
    uint16_t codePage = 0x04B0;
    std::wstring name;
    std::wstring value;
};
struct VersionInfo {
    uint16_t fileVersion[4] = {0, 0, 0, 0};
    uint16_t productVersion[4] = {0, 0, 0, 0};
    std::vector<std::pair<uint16_t, uint16_t>> translations;  // language, code page
    std::vector<VersionString> strings;
};
// Attaches version information to the file's current content (a copy of the
// file carries it too; a changed file has none until attached again).
bool AttachVersionInfo(const std::wstring& windowsPath, const VersionInfo& info, std::string* error);
// The text form of a version record, as stored by AttachVersionInfo and as
// held by the ".bmversion" section of the project's own program files.
std::string VersionRecordText(const VersionInfo& info);
bool ParseVersionRecord(const std::string& text, VersionInfo& info, std::string* error);

// Whether FSCTL_READ_FILE_USN_DATA answers on this machine (default: yes).
void SetChangeJournalAvailable(bool available);
bool ChangeJournalAvailable();

// SHA-256 of a host file or of an open descriptor's whole content (read
// without moving its file position).
bool Sha256OfHostFile(const std::string& hostPath, unsigned char digest[32]);
bool Sha256OfFd(int fd, unsigned char digest[32]);
bool Sha1OfFd(int fd, unsigned char digest[20]);
std::string HexOf(const unsigned char* bytes, size_t size, bool upper = false);

}  // namespace winsim

namespace winsim {

// ECDSA P-256 for tests that play a signer the system checks: the public
// point (X then Y, 32 bytes each) of a 32-byte private key, and the 64-byte
// signature r||s over the SHA-256 digest of `data`. False for a private key
// that is not a valid scalar.
bool EcdsaP256PublicKey(const unsigned char privateKey[32], unsigned char publicKey[64]);
bool EcdsaP256SignSha256(const unsigned char privateKey[32], const std::string& data, unsigned char signature[64]);
// Standard Base64 with its "=" fill.
std::string Base64Encode(const unsigned char* bytes, size_t size);

}  // namespace winsim
