#include "service/engine/blocklist_parse.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "platform/win.h"
#include "shared/netparse.h"
#include "shared/paths.h"
#include "shared/text.h"

namespace {

bool IsTokenChar(unsigned char c) {
    return c == '.' || c == '/' || c == ':' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') ||
           (c >= 'a' && c <= 'f');
}

bool IsWordChar(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

struct V4Range {
    uint32_t first, last;
};

// Networks that must never be blocked for everyone: this network, private and
// shared address space, loopback, link-local, multicast and reserved.
constexpr V4Range kUnsafeV4[] = {
    {0x00000000, 0x00FFFFFF}, {0x0A000000, 0x0AFFFFFF}, {0x64400000, 0x647FFFFF}, {0x7F000000, 0x7FFFFFFF},
    {0xA9FE0000, 0xA9FEFFFF}, {0xAC100000, 0xAC1FFFFF}, {0xC0A80000, 0xC0A8FFFF}, {0xE0000000, 0xFFFFFFFF},
};

struct V6Network {
    uint8_t addr[16];
    unsigned prefix;
};

// Translation and retired prefixes: NAT64, well-known and local-use
// (blocking it cuts all IPv4 on a NAT64 network), IPv4-compatible,
// IPv4-translated, 6to4 relays and the old site-local range.
constexpr V6Network kUnsafeV6[] = {
    {{0x00, 0x64, 0xFF, 0x9B}, 96},
    {{0x00, 0x64, 0xFF, 0x9B, 0x00, 0x01}, 48},
    {{}, 96},
    {{0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}, 96},
    {{0x20, 0x02}, 16},
    {{0xFE, 0xC0}, 10},
};

// Whether the network shares an address with `n`: their first bits agree as
// far as the shorter prefix reaches.
bool Overlaps(const std::array<uint8_t, 16>& addr, unsigned prefix, const V6Network& n) {
    const unsigned bits = std::min(prefix, n.prefix);
    for (unsigned b = 0; b < bits; ++b) {
        const uint8_t mask = static_cast<uint8_t>(0x80u >> (b % 8));
        if ((addr[b / 8] ^ n.addr[b / 8]) & mask) return false;
    }
    return true;
}

bool SafeToBlock(const AddressEntry& e) {
    if (e.family == 4) {
        if (e.v4Last - e.v4First >= 0xFFFFFF) return false;
        for (const V4Range& r : kUnsafeV4)
            if (e.v4First <= r.last && e.v4Last >= r.first) return false;
        return true;
    }
    const auto& a = e.v6Addr;
    if (e.v6Prefix < 16) return false;
    bool first15Zero = true;
    for (size_t i = 0; i < 15; ++i) first15Zero = first15Zero && a[i] == 0;
    if (first15Zero) return false;                                   // unspecified, loopback
    if (a[0] == 0xFF) return false;                                  // multicast
    if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return false;         // link-local
    if ((a[0] & 0xFE) == 0xFC) return false;                         // unique local
    if (a[0] == 0 && a[1] == 0 && a[10] == 0xFF && a[11] == 0xFF) return false;  // IPv4-mapped
    for (const V6Network& n : kUnsafeV6)
        if (Overlaps(a, e.v6Prefix, n)) return false;
    return true;
}

// One text for every spelling of a network (case, zeros, "::", host bits), so
// a list that names it twice keeps it once.
std::string NetworkKey(const AddressEntry& e) {
    std::string key(1, static_cast<char>(e.family));
    if (e.family == 4) {
        key.append(reinterpret_cast<const char*>(&e.v4First), sizeof e.v4First);
        key.append(reinterpret_cast<const char*>(&e.v4Last), sizeof e.v4Last);
        return key;
    }
    for (unsigned i = 0; i < 16; ++i) {
        const unsigned keep = e.v6Prefix >= 8 * (i + 1) ? 8 : e.v6Prefix > 8 * i ? e.v6Prefix - 8 * i : 0;
        key.push_back(static_cast<char>(keep == 0 ? 0 : e.v6Addr[i] & (0xFF << (8 - keep))));
    }
    key.push_back(static_cast<char>(e.v6Prefix));
    return key;
}

// The candidate as a network, or false when it is none we may block.
bool AcceptCandidate(const std::string& candidate, AddressEntry& entry) {
    std::wstring wide(candidate.begin(), candidate.end());
    std::vector<AddressEntry> entries;
    if (!ParseAddressList(wide, entries) || entries.size() != 1) return false;
    entry = entries[0];
    return SafeToBlock(entry);
}

std::string ToBytes(const std::wstring& text) { return ToUtf8(text); }

}  // namespace

std::vector<std::wstring> ParseBlocklistText(const std::string& body, size_t* rejected) {
    std::vector<std::wstring> networks;
    std::unordered_set<std::string> seen;
    size_t rejectedCount = 0;
    const size_t n = body.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(body[i]);
        if (c == '#' || c == ';') {
            while (i < n && body[i] != '\n') ++i;
            continue;
        }
        if (!IsTokenChar(c)) {
            ++i;
            continue;
        }
        const size_t start = i;
        while (i < n && IsTokenChar(static_cast<unsigned char>(body[i]))) ++i;
        // Part of a word or identifier (SBL123, abc_1.2.3.4): never an address.
        if (start > 0 && IsWordChar(static_cast<unsigned char>(body[start - 1]))) continue;
        if (i < n && IsWordChar(static_cast<unsigned char>(body[i]))) continue;

        size_t dots = 0, colons = 0;
        for (size_t k = start; k < i; ++k) {
            if (body[k] == '.') ++dots;
            if (body[k] == ':') ++colons;
        }
        if (!((dots == 3 && colons == 0) || colons >= 2)) continue;

        std::string candidate = body.substr(start, i - start);
        AddressEntry entry;
        if (!AcceptCandidate(candidate, entry)) {
            ++rejectedCount;
            continue;
        }
        if (seen.insert(NetworkKey(entry)).second) networks.emplace_back(candidate.begin(), candidate.end());
    }
    if (rejected) *rejected = rejectedCount;
    return networks;
}

bool ReadFileLimited(const std::wstring& path, std::string& data) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    bool ok = false;
    LARGE_INTEGER size{};
    if (GetFileSizeEx(file, &size) && size.QuadPart >= 0 &&
        static_cast<uint64_t>(size.QuadPart) < kBlocklistFileLimit) {
        std::string buffer(static_cast<size_t>(size.QuadPart), '\0');
        DWORD read = 0;
        if (buffer.empty() ||
            (ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr) &&
             read == buffer.size())) {
            data = std::move(buffer);
            ok = true;
        }
    }
    CloseHandle(file);
    return ok;
}

std::wstring BlocklistCachePath(const std::wstring& id) { return DataDir() + L"\\blocklists\\" + id + L".txt"; }

std::wstring ShippedBlocklistPath(const std::wstring& url) {
    const size_t slash = url.rfind(L'/');
    return ProgramDir() + L"\\blocklists\\" + (slash == std::wstring::npos ? url : url.substr(slash + 1));
}

std::string BlocklistCacheText(const BlocklistSource& source, const std::vector<std::wstring>& networks,
                               uint64_t updated) {
    std::string text = "# Brackmoor blocklist " + ToBytes(source.id) + "\r\n";
    for (const std::wstring& url : source.urls) text += "# source: " + ToBytes(url) + "\r\n";
    text += "# updated: " + std::to_string(updated) + "\r\n";
    for (const std::wstring& network : networks) text += ToBytes(network) + "\r\n";
    return text;
}

bool LoadCachedBlocklist(const BlocklistSource& source, BlocklistState& state) {
    std::string text;
    if (!ReadFileLimited(BlocklistCachePath(source.id), text)) return false;

    static const std::string kUpdated = "# updated: ";
    if (text.size() >= 11) {
        const size_t at = text.find(kUpdated);
        if (at != std::string::npos && at < text.size() - 10) {
            size_t k = at + kUpdated.size();
            if (k < text.size() && text[k] >= '0' && text[k] <= '9') {
                uint64_t value = 0;
                for (; k < text.size() && text[k] >= '0' && text[k] <= '9'; ++k) {
                    const uint64_t digit = static_cast<uint64_t>(text[k] - '0');
                    value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
                }
                state.updated = value;
            }
        }
    }
    state.networks = ParseBlocklistText(text);
    state.source = L"download";
    return !state.networks.empty();
}

bool LoadShippedBlocklist(const BlocklistSource& source, BlocklistState& state) {
    std::string combined;
    for (const std::wstring& url : source.urls) {
        const std::wstring path = ShippedBlocklistPath(url);
        std::string content;
        if (!ReadFileLimited(path, content)) continue;
        combined += content;
        combined += '\n';
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
            const uint64_t written = (static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                                     data.ftLastWriteTime.dwLowDateTime;
            if (written > state.updated) state.updated = written;
        }
    }
    state.networks = ParseBlocklistText(combined);
    state.source = L"bundled";
    return !state.networks.empty();
}
