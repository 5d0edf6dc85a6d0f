// Version resources. A program file's version information is a record of the
// simulated machine bound to the file's content (attached by the tool), or,
// for the project's own programs, the ".bmversion" section of the ELF file.
// GetFileVersionInfoW hands it out as a tree of nodes laid out like the
// Windows VS_VERSIONINFO block (length, value length, type, key, value,
// children; wide characters are this platform's WCHAR), which
// VerQueryValueW walks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/elf_sections.h"
#include "platform/machine/machine.h"
#include "platform/trust/sim_trust.h"
#include "platform/base/win_errors.h"
#include "platform/base/win_strings.h"
#include "platform/trust/win_version.h"

namespace winsim {
namespace {

// Fixed head of a node, copied bytewise into and out of the block. The key follows directly after
// it. End() patches the length at the node's first byte, so length must remain the first field.
struct NodeHeader {
    DWORD length;       // the whole node with its children, in bytes
    DWORD valueLength;  // characters (terminator included) for text, bytes for binary
    DWORD type;         // 1 text, 0 binary
};

// Rounds up to a multiple of 4: 5 becomes 8, 8 stays 8.
constexpr size_t Align4(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }

// Writes a tree of nodes depth first into one buffer. Children are written between their parent's
// Begin() and End(), so a parent's length covers them. Nodes are remembered by offset, not
// pointer, because the buffer may move as it grows.
class BlockWriter {
public:
    // Writes header, key and value, and returns the offset that End() needs. valueBytes is what
    // gets copied, while valueLength is what the header reports, in characters for text. Padding
    // after key and value leaves the buffer at a multiple of 4, so the next node starts aligned.
    size_t Begin(const std::wstring& key, const void* value, size_t valueBytes, DWORD valueLength, DWORD type) {
        size_t start = bytes_.size();
        // The length is unknown until the children are written, so it stays 0 until End().
        NodeHeader h{0, valueLength, type};
        Append(&h, sizeof(h));
        Append(key.c_str(), (key.size() + 1) * sizeof(WCHAR));
        Pad();
        if (valueBytes) Append(value, valueBytes);
        Pad();
        return start;
    }
    // Call after the last child. The length includes trailing padding, so it is itself a multiple
    // of 4 and leads straight to the next sibling.
    void End(size_t start) {
        DWORD length = static_cast<DWORD>(bytes_.size() - start);
        std::memcpy(bytes_.data() + start, &length, sizeof(length));
    }
    // A leaf holding text. The terminator is stored and counted, so "app.exe" reports a value
    // length of 8.
    void Text(const std::wstring& key, const std::wstring& value) {
        End(Begin(key, value.c_str(), (value.size() + 1) * sizeof(WCHAR), static_cast<DWORD>(value.size() + 1), 1));
    }
    // Moves the buffer out and leaves the writer empty, so call it once, after the root has been
    // ended.
    std::vector<unsigned char> Take() { return std::move(bytes_); }

private:
    void Append(const void* p, size_t n) {
        const auto* b = static_cast<const unsigned char*>(p);
        bytes_.insert(bytes_.end(), b, b + n);
    }
    void Pad() { bytes_.resize(Align4(bytes_.size()), 0); }
    std::vector<unsigned char> bytes_;
};

DWORD Packed(const uint16_t v[4], int at) { return (static_cast<DWORD>(v[at]) << 16) | v[at + 1]; }

// Fills the digits from the right, keeping leading zeros: 0x04B0 becomes "04b0". Table keys and
// record lines both use this form.
std::wstring Hex4(uint16_t v) {
    static const wchar_t* digits = L"0123456789abcdef";
    std::wstring s(4, L'0');
    for (int i = 3; i >= 0; --i, v >>= 4) s[static_cast<size_t>(i)] = digits[v & 15];
    return s;
}

// Lays out the root with the fixed part as its value, then StringFileInfo with its tables, then
// VarFileInfo. A branch with nothing to hold is left out, so a query for it fails instead of
// returning an empty value.
std::vector<unsigned char> BuildBlock(const VersionInfo& info) {
    VS_FIXEDFILEINFO fixed{};
    fixed.dwSignature = VS_FFI_SIGNATURE;
    fixed.dwStrucVersion = VS_FFI_STRUCVERSION;
    fixed.dwFileVersionMS = Packed(info.fileVersion, 0);
    fixed.dwFileVersionLS = Packed(info.fileVersion, 2);
    fixed.dwProductVersionMS = Packed(info.productVersion, 0);
    fixed.dwProductVersionLS = Packed(info.productVersion, 2);
    fixed.dwFileFlagsMask = VS_FFI_FILEFLAGSMASK;
    fixed.dwFileOS = VOS_NT_WINDOWS32;
    fixed.dwFileType = VFT_APP;

    BlockWriter w;
    // The root's value is binary, so its length is given in bytes, the same number twice.
    size_t root = w.Begin(L"VS_VERSION_INFO", &fixed, sizeof(fixed), sizeof(fixed), 0);
    // One string table per language and code page, in the order first seen.
    std::vector<std::pair<uint16_t, uint16_t>> tables;
    for (const auto& s : info.strings) {
        std::pair<uint16_t, uint16_t> key{s.language, s.codePage};
        bool seen = false;
        for (const auto& t : tables) seen = seen || t == key;
        if (!seen) tables.push_back(key);
    }
    if (!tables.empty()) {
        size_t sfi = w.Begin(L"StringFileInfo", nullptr, 0, 0, 1);
        for (const auto& t : tables) {
            // The table key is language then code page, such as "040904b0", which is the part a
            // caller puts in the query path.
            size_t table = w.Begin(Hex4(t.first) + Hex4(t.second), nullptr, 0, 0, 1);
            // Strings keep their order within the table. If a name occurs twice both are written,
            // and a query finds the first.
            for (const auto& s : info.strings)
                if (s.language == t.first && s.codePage == t.second) w.Text(s.name, s.value);
            w.End(table);
        }
        w.End(sfi);
    }
    if (!info.translations.empty()) {
        std::vector<DWORD> pairs;
        // The language goes in the low word, so on a little-endian machine reading the value as
        // WORDs yields language, then code page.
        for (const auto& [lang, cp] : info.translations) pairs.push_back(static_cast<DWORD>(cp) << 16 | lang);
        size_t vfi = w.Begin(L"VarFileInfo", nullptr, 0, 0, 1);
        DWORD bytes = static_cast<DWORD>(pairs.size() * sizeof(DWORD));
        w.End(w.Begin(L"Translation", pairs.data(), bytes, bytes, 0));
        w.End(vfi);
    }
    w.End(root);
    return w.Take();
}

// A parsed view of one node. Its pointers lead into the caller's block and own nothing, so it is
// valid only as long as that block. keyLength leaves out the terminator, and childrenOffset counts
// from start.
struct Node {
    const unsigned char* start;
    size_t length;
    const WCHAR* key;
    size_t keyLength;
    const unsigned char* value;
    size_t valueBytes;
    DWORD valueLength;
    size_t childrenOffset;
};

// Reads the node at `p` within `available` bytes; false when malformed.
bool ReadNode(const unsigned char* p, size_t available, Node& n) {
    NodeHeader h;
    if (available < sizeof(h)) return false;
    std::memcpy(&h, p, sizeof(h));
    // The length must cover at least the header. This also guarantees that a walk over siblings
    // moves forward with every node.
    if (h.length < sizeof(h) || h.length > available) return false;
    n.start = p;
    n.length = h.length;
    size_t at = sizeof(h);
    n.key = reinterpret_cast<const WCHAR*>(p + at);
    n.keyLength = 0;
    for (;;) {
        // Checked before each character is read, so a key without a terminator is refused rather
        // than read past the node's end.
        if (at + (n.keyLength + 1) * sizeof(WCHAR) > h.length) return false;
        WCHAR c;
        std::memcpy(&c, p + at + n.keyLength * sizeof(WCHAR), sizeof(c));
        if (c == 0) break;
        ++n.keyLength;
    }
    // Offsets are rounded relative to the node's start, which agrees with the writer because it
    // starts its nodes at multiples of 4.
    at = Align4(at + (n.keyLength + 1) * sizeof(WCHAR));
    n.valueLength = h.valueLength;
    // Text lengths count characters and must be scaled to bytes; binary lengths are bytes already.
    n.valueBytes = h.type == 1 ? static_cast<size_t>(h.valueLength) * sizeof(WCHAR) : h.valueLength;
    if (at + n.valueBytes > h.length) return false;
    n.value = p + at;
    // For a leaf this reaches the end of the node, so a search for children there ends at once.
    n.childrenOffset = Align4(at + n.valueBytes);
    return true;
}

// Compares ordinally and ignores case, so "\\stringfileinfo" finds "StringFileInfo". The length
// test first rules out keys that merely share a prefix.
bool KeyEquals(const Node& n, const std::wstring& part) {
    if (n.keyLength != part.size()) return false;
    return CompareStringOrdinal(n.key, static_cast<int>(n.keyLength), part.c_str(), static_cast<int>(part.size()),
                                TRUE) == CSTR_EQUAL;
}

// ---- where the version information of a file comes from ----------------------

std::string VersionRecordPath(const std::string& sha256Hex) { return StatePath("versions/" + sha256Hex); }

// The ".bmversion" section of one of our program files.
bool ReadElfSection(int fd, std::string& text) {
    std::vector<ElfSection> sections;
    if (!ReadElfSections(fd, sections)) return false;
    for (const auto& s : sections) {
        // The first section with this name decides; later ones are not tried if it cannot be used.
        if (s.name != ".bmversion") continue;
        // A section without bytes in the file has nothing to read, and 1 MiB is the most that is
        // accepted.
        if (s.noBits || s.size > (1u << 20)) return false;
        return ReadElfSectionBytes(fd, s, text);
    }
    return false;
}


// The block of the file; false with the last error set when there is none.
bool BlockOf(LPCWSTR fileName, std::vector<unsigned char>& block) {
    std::string host;
    // A null name and one with no host path both end as ERROR_PATH_NOT_FOUND.
    if (!fileName || !HostPathOf(fileName, host)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Open failures other than ENOENT and ENOTDIR are reported as access denied.
        SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : errno == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                                                                 : ERROR_ACCESS_DENIED);
        return false;
    }
    struct stat st;
    std::string text;
    unsigned char digest[32];
    bool found = false;
    // open() also succeeds on directories; they are skipped here and end as
    // ERROR_RESOURCE_TYPE_NOT_FOUND.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // A record attached to the content takes precedence over the file's own section. Hash and
        // section are read through the same descriptor, so both concern the same open file.
        found = Sha256OfFd(fd, digest) && ReadFileWhole(VersionRecordPath(HexOf(digest, sizeof(digest))), text);
        if (!found) found = ReadElfSection(fd, text);
    }
    close(fd);
    VersionInfo info;
    // A malformed record is reported like an absent one. Empty text does parse, and gives a block
    // with zero versions and no strings.
    if (!found || !ParseVersionRecord(text, info, nullptr)) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return false;
    }
    block = BuildBlock(info);
    return true;
}

// "1", "1.2", "1.2.3" or "1.2.3.4", each part at most 65535.
bool ParseVersion(const std::string& text, uint16_t out[4]) {
    // Parts are collected locally, so out is left unchanged on failure. Omitted parts stay 0:
    // "1.2" gives 1, 2, 0, 0.
    uint16_t parts[4] = {0, 0, 0, 0};
    size_t count = 0, pos = 0;
    for (;;) {
        size_t dot = text.find('.', pos);
        std::string piece = text.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
        // These tests come before std::stoul, which would throw on an empty piece and accept a
        // leading sign or space. The limit of five digits also keeps the number within its range.
        // A count of 4 here means a fifth part has begun.
        if (count == 4 || piece.empty() || piece.size() > 5 || piece.find_first_not_of("0123456789") != std::string::npos)
            return false;
        unsigned long value = std::stoul(piece);
        // Five digits can still reach 99999, so the range needs its own test; 70000 fails here.
        if (value > 0xFFFF) return false;
        parts[count++] = static_cast<uint16_t>(value);
        if (dot == std::string::npos) break;
        // After a trailing dot the next piece is empty, so "1." is refused.
        pos = dot + 1;
    }
    std::memcpy(out, parts, sizeof(parts));
    return true;
}

// Requires exactly four digits, so "409" is refused and must be written "0409". out is set only on
// success.
bool ParseHex4(const std::string& text, uint16_t& out) {
    if (text.size() != 4 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
    out = static_cast<uint16_t>(std::stoul(text, nullptr, 16));
    return true;
}

// Writes all four parts even when they are 0, a form that ParseVersion() accepts.
std::string VersionText(const uint16_t v[4]) {
    return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." + std::to_string(v[3]);
}

std::string Hex4Narrow(uint16_t v) { return Narrow(Hex4(v)); }

}  // namespace

// Writes one item per line, such as "translation 0409 04b0" or "string 0409 04b0
// ProductName=Contoso App". It does not check names or values; AttachVersionInfo() rejects those
// that would break the line format before calling it.
std::string VersionRecordText(const VersionInfo& info) {
    std::string out = "file-version " + VersionText(info.fileVersion) + "\n";
    out += "product-version " + VersionText(info.productVersion) + "\n";
    for (const auto& [lang, cp] : info.translations) out += "translation " + Hex4Narrow(lang) + " " + Hex4Narrow(cp) + "\n";
    for (const auto& s : info.strings)
        out += "string " + Hex4Narrow(s.language) + " " + Hex4Narrow(s.codePage) + " " + Narrow(s.name) + "=" +
               Narrow(s.value) + "\n";
    return out;
}

// Reads the text form back into info, which is cleared first. On failure info holds whatever came
// before the bad line, so use it only when the result is true. A repeated version line replaces
// the earlier one, while translations and strings accumulate.
bool ParseVersionRecord(const std::string& text, VersionInfo& info, std::string* error) {
    info = VersionInfo{};
    std::istringstream in(text);
    std::string line;
    int number = 0;
    // error may be null. The number counts from 1 and includes blank lines.
    auto fail = [&](const std::string& why) {
        if (error) *error = "line " + std::to_string(number) + ": " + why;
        return false;
    };
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // An ELF section may be padded with zero bytes.
        while (!line.empty() && line.back() == '\0') line.pop_back();
        if (line.empty()) continue;
        // Without a space the whole line is the keyword and the rest is empty, which the item's
        // own check then refuses.
        size_t sp = line.find(' ');
        std::string key = line.substr(0, sp);
        std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
        if (key == "file-version") {
            if (!ParseVersion(rest, info.fileVersion)) return fail("bad file version '" + rest + "'");
        } else if (key == "product-version") {
            if (!ParseVersion(rest, info.productVersion)) return fail("bad product version '" + rest + "'");
        } else if (key == "translation") {
            uint16_t lang, cp;
            // The expected form is "0409 04b0", nine characters with the space at index 4. The
            // size test must come first because it makes the index valid.
            if (rest.size() != 9 || rest[4] != ' ' || !ParseHex4(rest.substr(0, 4), lang) ||
                !ParseHex4(rest.substr(5), cp))
                return fail("bad translation '" + rest + "'");
            info.translations.emplace_back(lang, cp);
        } else if (key == "string") {
            VersionString s;
            size_t eq = rest.find('=');
            // Language sits at 0 to 3, code page at 5 to 8, and the name starts at 10. An '=' at
            // 10 means an empty name; an earlier one fails the space or hex tests, so eq - 10
            // below cannot wrap around.
            if (rest.size() < 11 || rest[4] != ' ' || rest[9] != ' ' || eq == std::string::npos || eq == 10 ||
                !ParseHex4(rest.substr(0, 4), s.language) || !ParseHex4(rest.substr(5, 4), s.codePage))
                return fail("bad string '" + rest + "'");
            s.name = Widen(rest.substr(10, eq - 10));
            // Only the first '=' separates, so the value may contain more of them, as in "Name =
            // with equals".
            s.value = Widen(rest.substr(eq + 1));
            info.strings.push_back(std::move(s));
        } else {
            return fail("unknown item '" + key + "'");
        }
    }
    return true;
}

// Stores the record under the hash of the file's current bytes, not its path. Copies with equal
// content therefore share it, and a file whose bytes change no longer finds it.
bool AttachVersionInfo(const std::wstring& windowsPath, const VersionInfo& info, std::string* error) {
    for (const auto& s : info.strings) {
        // An '=' in a name would move the split between name and value, and a line break would
        // start a new item when the record is read back.
        if (s.name.empty() || s.name.find_first_of(L"=\r\n") != std::wstring::npos ||
            s.value.find_first_of(L"\r\n") != std::wstring::npos) {
            if (error) *error = "a version string name must be non-empty without '=' and neither may hold a line break";
            return false;
        }
    }
    std::string host;
    unsigned char digest[32];
    if (!HostPathOf(windowsPath, host) || !Sha256OfHostFile(host, digest)) {
        if (error) *error = "cannot read " + Narrow(windowsPath);
        return false;
    }
    std::string path = VersionRecordPath(HexOf(digest, sizeof(digest)));
    std::string folder = path.substr(0, path.rfind('/'));
    // Parent first, since mkdir() creates one level at a time. Results are ignored because the
    // folders may already exist; a real failure shows up in the write below.
    mkdir(StatePath("").c_str(), 0755);
    mkdir(folder.c_str(), 0755);
    if (!WriteFileWhole(path, VersionRecordText(info))) {
        if (error) *error = "cannot write " + path;
        return false;
    }
    return true;
}

}  // namespace winsim

using namespace winsim;

// Builds the whole block just to measure it. A return of 0 means failure, with the last error set
// by BlockOf(); the handle is zeroed in either case.
DWORD GetFileVersionInfoSizeW(LPCWSTR fileName, LPDWORD handle) {
    if (handle) *handle = 0;
    std::vector<unsigned char> block;
    if (!BlockOf(fileName, block)) return 0;
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(block.size());
}

// Builds the block afresh, so a file changed since the size call may need a different length. The
// second parameter is ignored. Nothing is copied unless the whole block fits.
BOOL GetFileVersionInfoW(LPCWSTR fileName, DWORD, DWORD length, LPVOID data) {
    if (!data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<unsigned char> block;
    if (!BlockOf(fileName, block)) return FALSE;
    if (length < block.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(data, block.data(), block.size());
    return TRUE;
}

// Follows the backslash-separated path one key at a time from the root. The result points into the
// caller's block and lives only as long as it does. Length is in characters for text and bytes for
// binary. On failure both outputs are left alone and no last error is set here.
BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, UINT* length) {
    if (!block || !subBlock || !buffer || !length) return FALSE;
    const auto* base = static_cast<const unsigned char*>(block);
    NodeHeader rootHeader;
    // No size is passed in, so the extent comes from the root's own length; the block must be a
    // complete one from GetFileVersionInfoW().
    std::memcpy(&rootHeader, base, sizeof(rootHeader));
    Node node;
    if (!ReadNode(base, rootHeader.length, node)) return FALSE;
    std::wstring path = subBlock;
    size_t pos = 0;
    while (pos < path.size()) {
        size_t next = path.find(L'\\', pos);
        if (next == std::wstring::npos) next = path.size();
        std::wstring part = path.substr(pos, next - pos);
        pos = next + 1;
        // Skips the empty part before a leading backslash and between doubled ones, so "\\" alone
        // stays at the root.
        if (part.empty()) continue;
        // Look for the child with this key.
        size_t at = node.childrenOffset;
        bool found = false;
        while (at < node.length) {
            Node child;
            // A malformed child ends the whole query, as the position of its next sibling cannot
            // be relied on.
            if (!ReadNode(node.start + at, node.length - at, child)) return FALSE;
            if (KeyEquals(child, part)) {
                // Descends: the next part is searched among this child's own children, with
                // offsets counted from its start.
                node = child;
                found = true;
                break;
            }
            at += Align4(child.length);
        }
        if (!found) return FALSE;
    }
    // The root's value is the fixed part, which must be there to be asked for.
    if (node.start == base && node.valueBytes == 0) return FALSE;
    *buffer = const_cast<unsigned char*>(node.value);
    *length = node.valueLength;
    return TRUE;
}
