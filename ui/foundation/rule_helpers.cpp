// Descriptions of rules, ports and block reasons for the user interface.
#include "ui/foundation/rule_helpers.h"

#include <map>
#include <vector>

#include "platform/win.h"
#include "shared/appspec.h"
#include "shared/netparse.h"
#include "shared/paths.h"
#include "shared/presets.h"
#include "shared/text.h"
#include "ui/foundation/blocklist_catalog.h"
#include "ui/foundation/lang.h"

namespace {

// IP protocol numbers as carried in the IP header, in the same numbering that ProtocolName and
// Rule::protocol use. That header field is eight bits wide, so kAny lies outside it and cannot be
// mistaken for a real protocol.
constexpr uint32_t kTcp = 6;
constexpr uint32_t kUdp = 17;
constexpr uint32_t kAny = 0xFFFFFFFF;

struct PortName {
    int32_t port;
    uint32_t protocol;  // kAny: whatever the protocol
    const wchar_t* description;
};

// DescribePort takes the first row that fits, so a kAny row placed before a row for one protocol
// of the same port would hide it. Port 443 has two rows because TCP and UDP are described
// differently there.
const PortName kPorts[] = {
    {53, kAny, TextKey(L"Name resolution (DNS)")},
    {67, kUdp, TextKey(L"Automatic IP address (DHCP)")},
    {68, kUdp, TextKey(L"Automatic IP address (DHCP)")},
    {80, kTcp, TextKey(L"Web (HTTP)")},
    {88, kAny, TextKey(L"Windows sign-in (Kerberos)")},
    {123, kUdp, TextKey(L"Time synchronization (NTP)")},
    {137, kUdp, TextKey(L"NetBIOS name service")},
    {138, kUdp, TextKey(L"NetBIOS datagram service")},
    {139, kTcp, TextKey(L"File sharing (NetBIOS session)")},
    {389, kAny, TextKey(L"Directory (LDAP)")},
    {443, kTcp, TextKey(L"Web (HTTPS)")},
    {443, kUdp, TextKey(L"Web (HTTP/3 QUIC)")},
    {445, kTcp, TextKey(L"Network drives and file sharing (SMB)")},
    {546, kUdp, TextKey(L"Automatic IPv6 address (DHCPv6)")},
    {547, kUdp, TextKey(L"Automatic IPv6 address (DHCPv6)")},
    {1900, kUdp, TextKey(L"Device discovery (SSDP/UPnP)")},
    {2049, kAny, TextKey(L"Network drives (NFS)")},
    {3389, kAny, TextKey(L"Remote Desktop (RDP)")},
    {3702, kUdp, TextKey(L"Network discovery (WS-Discovery)")},
    {5353, kUdp, TextKey(L"Local device discovery (mDNS)")},
    {5355, kUdp, TextKey(L"Local name resolution (LLMNR)")},
};

// Service SIDs (S-1-5-80-...) are computed by Windows from the service's name, so these values are
// the same on every machine and can be compared as constants.
const wchar_t* const kIkeextSid = L"S-1-5-80-698886940-375981264-2691324669-2937073286-3841916615";
const wchar_t* const kSstpSvcSid = L"S-1-5-80-3435701886-799518250-3791383489-3228296122-2938884314";

// Ordinal comparison ignores case without depending on the user's locale. The length -1 means both
// strings are read up to their terminating null; a failed call returns 0, which counts as not
// equal.
bool SameNoCase(const std::wstring& a, const wchar_t* b) {
    return CompareStringOrdinal(a.c_str(), -1, b, -1, TRUE) == CSTR_EQUAL;
}

// The expansion, or the text as written when it cannot be expanded.
std::wstring Expanded(const std::wstring& text) { return ExpandEnv(text); }

bool InLocal(const AddressEntry& e, const AddressEntry& local) {
    if (e.family != local.family) return false;
    if (e.family == 4) return e.v4First >= local.v4First && e.v4First <= local.v4Last;
    unsigned bits = local.v6Prefix;
    // Compares the prefix bit by bit count, a byte at a time. With a prefix of 10, the first byte
    // is compared whole (mask 0xFF), the second under 0xC0, and then no bits are left. A prefix of
    // 0 compares nothing, so every IPv6 entry matches.
    for (unsigned i = 0; i < 16 && bits > 0; ++i) {
        unsigned take = bits >= 8 ? 8 : bits;
        // The shift is done in int, and the cast drops what moved above the low byte: for two
        // bits, 0xFF << 6 is 0x3FC0, which leaves 0xC0.
        uint8_t mask = static_cast<uint8_t>(0xFF << (8 - take));
        if ((e.v6Addr[i] & mask) != (local.v6Addr[i] & mask)) return false;
        bits -= take;
    }
    return true;
}

}  // namespace

// Protocol 0 gives an empty text, since a rule with 0 means any protocol and RuleSummary words
// that case itself. A number without a name here is shown in decimal, so 132 gives "132".
std::wstring ProtocolName(uint32_t protocol) {
    switch (protocol) {
    case 0: return L"";
    case 1: return L"ICMP";
    case 2: return L"IGMP";
    case 6: return L"TCP";
    case 17: return L"UDP";
    case 41: return L"IPv6";
    case 47: return L"GRE";
    case 50: return L"ESP";
    case 51: return L"AH";
    case 58: return L"ICMPv6";
    default: return std::to_wstring(protocol);
    }
}

// The description comes back as it stands in the table, without a call to Translate. An unlisted
// port, or a listed one under another protocol, gives an empty text: 53 fits TCP and UDP alike, 80
// only TCP.
std::wstring DescribePort(uint32_t protocol, int32_t port) {
    for (const auto& p : kPorts)
        if (p.port == port && (p.protocol == kAny || p.protocol == protocol)) return p.description;
    return L"";
}

bool IsLocalOnlyList(const std::wstring& address) {
    std::vector<AddressEntry> local, given;
    // The local networks of the predefined rules, and loopback.
    if (!ParseAddressList(std::wstring(kLocalNetworksList) + L", 127.0.0.0/8, ::1", local)) return false;
    // Only a list of exactly one entry can qualify; two entries give false even when both are
    // local. Text that does not parse gives false too.
    if (!ParseAddressList(address, given) || given.size() != 1) return false;
    for (const auto& l : local)
        if (InLocal(given[0], l)) return true;
    return false;
}

// Empty for any other SID, which RuleSummary takes as the sign to look for an account instead.
std::wstring VpnServiceNameForSid(const std::wstring& sid) {
    if (SameNoCase(sid, kIkeextSid)) return L"IKEEXT";
    if (SameNoCase(sid, kSstpSvcSid)) return L"SstpSvc";
    return L"";
}

// The account a rule's SID names, "DOMAIN\\name" or the name alone; empty
// when Windows knows no account by it. Asked once per SID.
std::wstring AccountNameForSid(const std::wstring& sidText) {
    // Kept between calls and not guarded by a lock, so calls must not run at the same time on
    // several threads. Failed lookups are stored as well, as empty texts, and are not repeated
    // while the entry stays.
    static std::map<std::wstring, std::wstring> known;
    auto it = known.find(sidText);
    if (it != known.end()) return it->second;
    std::wstring result;
    PSID sid = nullptr;
    if (ConvertStringSidToSidW(sidText.c_str(), &sid)) {
        wchar_t name[256], domain[256];
        DWORD nameChars = 256, domainChars = 256;
        SID_NAME_USE use;
        // On success both counts are the lengths without the terminating null, which is why they
        // can be used to build the strings. A name too long for its buffer makes the call fail and
        // leaves the result empty.
        if (LookupAccountSidW(nullptr, sid, name, &nameChars, domain, &domainChars, &use) && nameChars > 0) {
            result.assign(name, nameChars);
            if (domainChars > 0) result = std::wstring(domain, domainChars) + L"\\" + result;
        }
        // ConvertStringSidToSidW allocates the SID and the caller must free it with LocalFree,
        // whether or not the lookup succeeded.
        LocalFree(sid);
    }
    // Bounds the cache: the check comes before the insertion, so it holds at most 257 entries and
    // then starts again from empty.
    if (known.size() > 256) known.clear();
    known.emplace(sidText, result);
    return result;
}

std::wstring MakeServiceSpec(const std::wstring& serviceName) { return L"service:" + Trim(serviceName); }

// Both sides are expanded before comparing, so a path written with %SystemRoot% and the same path
// written out are equal. "System" is a bare name, not a path, and is tested first.
bool IsSystemOrSvchost(const std::wstring& spec) {
    if (SameNoCase(spec, L"System")) return true;
    std::wstring svchost = Expanded(L"%SystemRoot%\\System32\\svchost.exe");
    return SameNoCase(Expanded(spec), svchost.c_str());
}

bool IsUserProfilePath(const std::wstring& spec) {
    if (SameNoCase(spec, L"System")) return false;
    std::wstring p = Expanded(spec);
    std::wstring prefix = Expanded(L"%SystemDrive%\\Users\\");
    // The path must be longer than the prefix, so the Users folder itself does not count, only
    // something beneath it.
    return Utf16Length(p) > Utf16Length(prefix) && EqualsNoCase(p.substr(0, prefix.size()), prefix);
}

std::wstring SpecialAppName(const std::wstring& ruleName) {
    if (SameNoCase(ruleName, L"Windows downloads for the signed-in user"))
        return Translate(L"Microsoft Store and Windows add-ons");
    // A predefined rule's name has its translations; a name the user or a
    // decision gave is shown as it was written.
    static const std::vector<std::wstring> presets = [] {
        // Built on the first call and holding the untranslated names; Translate runs at each
        // lookup, so the list does not fix a language.
        std::vector<std::wstring> names;
        for (const auto& preset : BuiltinPresets()) names.push_back(preset.rule.name);
        return names;
    }();
    for (const auto& name : presets)
        if (name == ruleName) return Translate(name.c_str());
    return ruleName;
}

// Builds the parts in a fixed order and joins them with middle dots. An allowed outbound TCP rule
// for remote port 443 and a.exe, with no address or user, reads in English "Allows · Outbound ·
// TCP 443 · a.exe".
std::wstring RuleSummary(const Rule& rule) {
    std::vector<std::wstring> parts;
    parts.push_back(rule.action ? Translate(L"Allows") : Translate(L"Blocks"));
    parts.push_back(rule.direction == 1   ? Translate(L"Inbound")
                    : rule.direction == 2 ? Translate(L"In + out")
                                          : Translate(L"Outbound"));
    // For ICMP and ICMPv6 the port fields carry other things: local_ports the message type,
    // remote_ports the code. The local port part further down therefore leaves these protocols
    // out.
    const bool icmp = rule.protocol == 1 || rule.protocol == 58;
    if (rule.protocol == 0) {
        parts.push_back(rule.remote_ports.empty() ? std::wstring(Translate(L"any protocol"))
                                                  : TranslateFormat(L"port %s", rule.remote_ports.c_str()));
    } else if (icmp) {
        std::wstring p = ProtocolName(static_cast<uint32_t>(rule.protocol));
        if (!rule.local_ports.empty()) p += L" " + TranslateFormat(L"type %s", rule.local_ports.c_str());
        if (!rule.remote_ports.empty()) p += L" " + TranslateFormat(L"code %s", rule.remote_ports.c_str());
        parts.push_back(p);
    } else {
        std::wstring p = ProtocolName(static_cast<uint32_t>(rule.protocol));
        if (!rule.remote_ports.empty()) p += L" " + rule.remote_ports;
        parts.push_back(p);
    }
    if (!icmp && !rule.local_ports.empty()) parts.push_back(TranslateFormat(L"local port %s", rule.local_ports.c_str()));
    // rfind with position 0 is a starts-with test, so the second list also matches when more
    // entries follow it, while the first must match whole. An empty remote adds no part.
    if (rule.remote == kLocalSegmentList || rule.remote.rfind(kLocalNetworksList, 0) == 0)
        parts.push_back(Translate(L"local network only"));
    else if (!rule.remote.empty())
        parts.push_back(ExpandDnsToken(rule.remote, Translate(L"DNS servers of Windows")));
    if (rule.app.empty()) parts.push_back(Translate(L"all applications"));
    else if (IsSystemSpec(rule.app)) parts.push_back(Translate(L"Windows kernel"));
    else parts.push_back(FileNameOf(rule.app));
    // S-1-5-4 is the well-known INTERACTIVE group, worded here before the lookup would show it as
    // an account name.
    if (rule.user == L"S-1-5-4") {
        parts.push_back(Translate(L"only on behalf of the signed-in user"));
    } else if (!rule.user.empty()) {
        std::wstring service = VpnServiceNameForSid(rule.user);
        // The account by its name where Windows knows it; else the SID whole.
        std::wstring account = service.empty() ? AccountNameForSid(rule.user) : std::wstring();
        if (account.empty()) account = rule.user;
        parts.push_back(service.empty() ? TranslateFormat(L"only for %s", account.c_str())
                                        : TranslateFormat(L"only the Windows service %s", service.c_str()));
    }
    std::wstring line;
    for (const auto& p : parts) line += (line.empty() ? L"" : L" \u00B7 ") + p;
    return line;
}

// Any reason other than "app" and "rule" ends at the last line, as not being on the allowed list.
std::wstring BlockReasonText(const BlockedEvent& event) {
    if (event.reason == L"app") return Translate(L"Application blocked");
    if (event.reason == L"rule") {
        const std::wstring prefix = L"Blocklist: ";
        if (event.rule.rfind(prefix, 0) == 0) {
            // What follows the prefix may be an id or a name; a name is replaced by its id, so
            // BlocklistDisplayName gets the id in both cases. A text the catalogue does not know
            // is passed on unchanged.
            std::wstring list = event.rule.substr(prefix.size());
            // The list by its id or its English name, shown by its name.
            for (const auto& entry : BlocklistCatalog())
                if (list == entry.name) list = entry.id;
            return TranslateFormat(L"Dangerous address: %s", BlocklistDisplayName(list).c_str());
        }
        if (event.rule.empty()) return Translate(L"Blocked by a rule");
        return TranslateFormat(L"Rule: %s", event.rule.c_str());
    }
    return Translate(L"Not on the allowed list");
}
