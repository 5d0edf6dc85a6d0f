#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <cwctype>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/handles.h"
#include "platform/machine/machine.h"
#include "platform/base/win_errors.h"
#include "platform/base/win_memory.h"
#include "platform/pipes/win_pipes.h"
#include "platform/security/process_identity.h"
#include "platform/security/win_security.h"
#include "platform/security/win_sid.h"
#include "platform/base/win_sync.h"

namespace winsim {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kHeaderSize = 20;  // self-relative header
constexpr size_t kAclHeaderSize = 8;
constexpr size_t kAceHeaderSize = 8;  // type, flags, size, mask

uint16_t Read16(const uint8_t* p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}
uint32_t Read32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
void Put16(Bytes& b, uint16_t v) {
    uint8_t t[2];
    memcpy(t, &v, 2);
    b.insert(b.end(), t, t + 2);
}
void Put32(Bytes& b, uint32_t v) {
    uint8_t t[4];
    memcpy(t, &v, 4);
    b.insert(b.end(), t, t + 4);
}

// Length of a binary SID that must fit in `avail` bytes; 0 when malformed.
size_t SidSize(const uint8_t* p, size_t avail) {
    if (avail < 8 || p[0] != SID_REVISION || p[1] > SID_MAX_SUB_AUTHORITIES) return 0;
    size_t n = 8 + 4u * p[1];
    return n <= avail ? n : 0;
}

Bytes SidBytesOf(PSID sid) {
    const uint8_t* p = static_cast<const uint8_t*>(sid);
    size_t n = SidSize(p, SECURITY_MAX_SID_SIZE);
    return Bytes(p, p + n);
}

Bytes SidFromText(const std::wstring& text) {
    PSID sid = nullptr;
    if (!ConvertStringSidToSidW(text.c_str(), &sid)) return {};
    Bytes b = SidBytesOf(sid);
    LocalFree(sid);
    return b;
}

std::wstring SidText(const Bytes& sid) {
    LPWSTR text = nullptr;
    if (sid.empty() || !ConvertSidToStringSidW(const_cast<uint8_t*>(sid.data()), &text)) return L"";
    std::wstring s = text;
    LocalFree(text);
    return s;
}

// An ACL is valid when its header, every entry and every entry's SID lie
// inside its declared size.
bool AclValid(const uint8_t* p, size_t avail) {
    if (avail < kAclHeaderSize) return false;
    uint8_t revision = p[0];
    uint16_t size = Read16(p + 2), count = Read16(p + 4);
    if (revision < ACL_REVISION || revision > ACL_REVISION_DS || size < kAclHeaderSize || size > avail) return false;
    size_t pos = kAclHeaderSize;
    for (uint16_t i = 0; i < count; ++i) {
        if (pos + 4 > size) return false;
        uint16_t aceSize = Read16(p + pos + 2);
        if (aceSize < 4 || pos + aceSize > size) return false;
        uint8_t type = p[pos];
        if (type == ACCESS_ALLOWED_ACE_TYPE || type == ACCESS_DENIED_ACE_TYPE || type == SYSTEM_AUDIT_ACE_TYPE ||
            type == SYSTEM_MANDATORY_LABEL_ACE_TYPE) {
            if (aceSize < kAceHeaderSize || !SidSize(p + pos + kAceHeaderSize, aceSize - kAceHeaderSize)) return false;
        }
        pos += aceSize;
    }
    return true;
}

struct Ace {
    uint8_t type, flags;
    uint32_t mask;
    Bytes sid;
};

std::vector<Ace> AcesOf(const Bytes& acl) {
    std::vector<Ace> aces;
    if (acl.size() < kAclHeaderSize) return aces;
    uint16_t count = Read16(acl.data() + 4);
    size_t pos = kAclHeaderSize;
    for (uint16_t i = 0; i < count && pos + 4 <= acl.size(); ++i) {
        uint16_t aceSize = Read16(acl.data() + pos + 2);
        if (aceSize < 4 || pos + aceSize > acl.size()) break;
        Ace a{acl[pos], acl[pos + 1], 0, {}};
        if (aceSize >= kAceHeaderSize) {
            a.mask = Read32(acl.data() + pos + 4);
            size_t n = SidSize(acl.data() + pos + kAceHeaderSize, aceSize - kAceHeaderSize);
            a.sid.assign(acl.begin() + pos + kAceHeaderSize, acl.begin() + pos + kAceHeaderSize + n);
        }
        aces.push_back(std::move(a));
        pos += aceSize;
    }
    return aces;
}

Bytes MakeAcl(const std::vector<Ace>& aces) {
    Bytes acl(kAclHeaderSize, 0);
    acl[0] = ACL_REVISION;
    for (const Ace& a : aces) {
        acl.push_back(a.type);
        acl.push_back(a.flags);
        Put16(acl, static_cast<uint16_t>(kAceHeaderSize + a.sid.size()));
        Put32(acl, a.mask);
        acl.insert(acl.end(), a.sid.begin(), a.sid.end());
    }
    uint16_t size = static_cast<uint16_t>(acl.size()), count = static_cast<uint16_t>(aces.size());
    memcpy(acl.data() + 2, &size, 2);
    memcpy(acl.data() + 4, &count, 2);
    return acl;
}

// ---- SDDL -------------------------------------------------------------

struct RightName {
    const wchar_t* name;
    uint32_t mask;
};
// Combined names first: they are printed only for their exact value.
const RightName kCombinedRights[] = {
    {L"FA", 0x001F01FF}, {L"FR", 0x00120089}, {L"FW", 0x00120116}, {L"FX", 0x001200A0},
    {L"KA", 0x000F003F}, {L"KR", 0x00020019}, {L"KW", 0x00020006}, {L"KX", 0x00020019},
};
const RightName kRights[] = {
    {L"GA", GENERIC_ALL}, {L"GR", GENERIC_READ}, {L"GW", GENERIC_WRITE}, {L"GX", GENERIC_EXECUTE},
    {L"CC", 0x1},         {L"DC", 0x2},          {L"LC", 0x4},           {L"SW", 0x8},
    {L"RP", 0x10},        {L"WP", 0x20},         {L"DT", 0x40},          {L"LO", 0x80},
    {L"CR", 0x100},       {L"SD", DELETE},       {L"RC", READ_CONTROL},  {L"WD", WRITE_DAC},
    {L"WO", WRITE_OWNER},
};
// Mandatory-label rights.
const RightName kLabelRights[] = {{L"NR", 0x2}, {L"NW", 0x1}, {L"NX", 0x4}};

struct AceFlagName {
    const wchar_t* name;
    uint8_t flag;
};
const AceFlagName kAceFlags[] = {
    {L"OI", OBJECT_INHERIT_ACE}, {L"CI", CONTAINER_INHERIT_ACE},        {L"NP", NO_PROPAGATE_INHERIT_ACE},
    {L"IO", INHERIT_ONLY_ACE},      {L"ID", INHERITED_ACE},             {L"SA", SUCCESSFUL_ACCESS_ACE_FLAG},
    {L"FA", FAILED_ACCESS_ACE_FLAG},
};

struct SidAlias {
    const wchar_t* alias;
    const wchar_t* sid;
};
const SidAlias kSidAliases[] = {
    {L"SY", L"S-1-5-18"},     {L"BA", L"S-1-5-32-544"}, {L"BU", L"S-1-5-32-545"}, {L"BG", L"S-1-5-32-546"},
    {L"PU", L"S-1-5-32-547"}, {L"WD", L"S-1-1-0"},      {L"AU", L"S-1-5-11"},     {L"LS", L"S-1-5-19"},
    {L"NS", L"S-1-5-20"},     {L"IU", L"S-1-5-4"},      {L"NU", L"S-1-5-2"},      {L"SU", L"S-1-5-6"},
    {L"AN", L"S-1-5-7"},      {L"CO", L"S-1-3-0"},      {L"CG", L"S-1-3-1"},      {L"OW", L"S-1-3-4"},
    {L"AC", L"S-1-15-2-1"},   {L"PS", L"S-1-5-10"},     {L"RC", L"S-1-5-12"},
};

bool Fail(DWORD code) {
    SetLastError(code);
    return false;
}

bool ParseSidToken(const std::wstring& token, Bytes& sid) {
    if (token.empty()) return Fail(ERROR_INVALID_PARAMETER);
    sid = SidFromText(token);
    if (sid.empty()) return Fail(token.size() == 2 ? ERROR_NONE_MAPPED : ERROR_INVALID_SID);
    return true;
}

bool ParseRights(const std::wstring& text, bool label, uint32_t& mask) {
    mask = 0;
    if (text.empty()) return true;
    if (text.size() > 2 && text[0] == L'0' && (text[1] == L'x' || text[1] == L'X')) {
        uint64_t v = 0;
        for (size_t i = 2; i < text.size(); ++i) {
            wchar_t c = text[i];
            int d = (c >= L'0' && c <= L'9') ? c - L'0'
                    : (c >= L'a' && c <= L'f') ? c - L'a' + 10
                    : (c >= L'A' && c <= L'F') ? c - L'A' + 10
                                               : -1;
            if (d < 0 || v > 0xFFFFFFFu) return false;
            v = v * 16 + static_cast<unsigned>(d);
        }
        mask = static_cast<uint32_t>(v);
        return true;
    }
    if (iswdigit(text[0])) {
        uint64_t v = 0;
        for (wchar_t c : text) {
            if (!iswdigit(c) || v > 0xFFFFFFFFu / 10) return false;
            v = v * 10 + static_cast<unsigned>(c - L'0');
        }
        if (v > 0xFFFFFFFFu) return false;
        mask = static_cast<uint32_t>(v);
        return true;
    }
    if (text.size() % 2) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        std::wstring code = text.substr(i, 2);
        bool found = false;
        if (label) {
            for (const auto& r : kLabelRights)
                if (code == r.name) mask |= r.mask, found = true;
        } else {
            for (const auto& r : kCombinedRights)
                if (code == r.name) mask |= r.mask, found = true;
            for (const auto& r : kRights)
                if (!found && code == r.name) mask |= r.mask, found = true;
        }
        if (!found) return false;
    }
    return true;
}

// "(type;flags;rights;object;inherited object;sid)"
bool ParseAce(const std::wstring& body, bool sacl, Ace& ace) {
    std::vector<std::wstring> fields;
    size_t start = 0;
    for (;;) {
        size_t semi = body.find(L';', start);
        fields.push_back(body.substr(start, semi == std::wstring::npos ? std::wstring::npos : semi - start));
        if (semi == std::wstring::npos) break;
        start = semi + 1;
    }
    if (fields.size() != 6) return Fail(ERROR_INVALID_PARAMETER);
    const std::wstring& type = fields[0];
    if (!sacl && type == L"A") {
        ace.type = ACCESS_ALLOWED_ACE_TYPE;
    } else if (!sacl && type == L"D") {
        ace.type = ACCESS_DENIED_ACE_TYPE;
    } else if (sacl && type == L"AU") {
        ace.type = SYSTEM_AUDIT_ACE_TYPE;
    } else if (sacl && type == L"ML") {
        ace.type = SYSTEM_MANDATORY_LABEL_ACE_TYPE;
    } else {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    ace.flags = 0;
    const std::wstring& flags = fields[1];
    if (flags.size() % 2) return Fail(ERROR_INVALID_PARAMETER);
    for (size_t i = 0; i < flags.size(); i += 2) {
        std::wstring code = flags.substr(i, 2);
        bool found = false;
        for (const auto& f : kAceFlags)
            if (code == f.name) ace.flags |= f.flag, found = true;
        if (!found) return Fail(ERROR_INVALID_PARAMETER);
    }
    if (!ParseRights(fields[2], ace.type == SYSTEM_MANDATORY_LABEL_ACE_TYPE, ace.mask))
        return Fail(ERROR_INVALID_PARAMETER);
    // Object entries are not part of this model.
    if (!fields[3].empty() || !fields[4].empty()) return Fail(ERROR_INVALID_PARAMETER);
    return ParseSidToken(fields[5], ace.sid);
}

// "flags(ace)(ace)..." of a D: or S: part.
bool ParseAclPart(const std::wstring& text, bool sacl, SECURITY_DESCRIPTOR_CONTROL& control, bool& isNull,
                  Bytes& acl) {
    size_t pos = 0;
    isNull = false;
    std::vector<Ace> aces;
    while (pos < text.size() && text[pos] != L'(') {
        auto startsWith = [&](const wchar_t* s) { return text.compare(pos, wcslen(s), s) == 0; };
        if (startsWith(L"NO_ACCESS_CONTROL")) {
            isNull = true;
            pos += 17;
        } else if (startsWith(L"AI")) {
            control |= sacl ? SE_SACL_AUTO_INHERITED : SE_DACL_AUTO_INHERITED;
            pos += 2;
        } else if (startsWith(L"AR")) {
            control |= sacl ? SE_SACL_AUTO_INHERIT_REQ : SE_DACL_AUTO_INHERIT_REQ;
            pos += 2;
        } else if (startsWith(L"P")) {
            control |= sacl ? SE_SACL_PROTECTED : SE_DACL_PROTECTED;
            pos += 1;
        } else {
            return Fail(ERROR_INVALID_PARAMETER);
        }
    }
    while (pos < text.size()) {
        if (text[pos] != L'(') return Fail(ERROR_INVALID_PARAMETER);
        size_t close = text.find(L')', pos);
        if (close == std::wstring::npos) return Fail(ERROR_INVALID_PARAMETER);
        Ace ace{};
        if (!ParseAce(text.substr(pos + 1, close - pos - 1), sacl, ace)) return false;
        aces.push_back(std::move(ace));
        pos = close + 1;
    }
    if (isNull && !aces.empty()) return Fail(ERROR_INVALID_PARAMETER);
    if (!isNull) acl = MakeAcl(aces);
    return true;
}

bool ParseSddl(const std::wstring& text, SecurityDescriptorParts& parts) {
    parts = SecurityDescriptorParts{};
    size_t pos = 0;
    bool seen[4] = {};
    while (pos < text.size()) {
        if (pos + 2 > text.size() || text[pos + 1] != L':') return Fail(ERROR_INVALID_PARAMETER);
        wchar_t part = text[pos];
        int index = part == L'O' ? 0 : part == L'G' ? 1 : part == L'D' ? 2 : part == L'S' ? 3 : -1;
        if (index < 0 || seen[index]) return Fail(ERROR_INVALID_PARAMETER);
        seen[index] = true;
        // The part ends where the next "X:" begins (outside parentheses).
        size_t end = pos + 2;
        int depth = 0;
        while (end < text.size()) {
            wchar_t c = text[end];
            if (c == L'(') ++depth;
            if (c == L')') --depth;
            if (depth == 0 && end + 1 < text.size() && text[end + 1] == L':' &&
                (c == L'O' || c == L'G' || c == L'D' || c == L'S') && end > pos + 2)
                break;
            ++end;
        }
        std::wstring body = text.substr(pos + 2, end - pos - 2);
        switch (index) {
            case 0:
                if (!ParseSidToken(body, parts.owner)) return false;
                break;
            case 1:
                if (!ParseSidToken(body, parts.group)) return false;
                break;
            case 2:
                parts.daclPresent = true;
                if (!ParseAclPart(body, false, parts.control, parts.daclNull, parts.dacl)) return false;
                break;
            case 3:
                parts.saclPresent = true;
                if (!ParseAclPart(body, true, parts.control, parts.saclNull, parts.sacl)) return false;
                break;
        }
        pos = end;
    }
    return true;
}

std::wstring SidForSddl(const Bytes& sid) {
    std::wstring text = SidText(sid);
    for (const auto& a : kSidAliases)
        if (text == a.sid) return a.alias;
    return text;
}

std::wstring RightsText(uint32_t mask, bool label) {
    if (mask == 0) return L"";
    if (label) {
        std::wstring s;
        uint32_t rest = mask;
        for (const auto& r : kLabelRights)
            if (mask & r.mask) s += r.name, rest &= ~r.mask;
        if (!rest) return s;
    } else {
        for (const auto& r : kCombinedRights)
            if (mask == r.mask) return r.name;
        std::wstring s;
        uint32_t rest = mask;
        for (const auto& r : kRights)
            if (mask & r.mask) s += r.name, rest &= ~r.mask;
        if (!rest) return s;
    }
    wchar_t hex[16];
    swprintf(hex, 16, L"0x%x", static_cast<unsigned>(mask));
    return hex;
}

std::wstring AclText(const Bytes& acl, bool isNull, SECURITY_DESCRIPTOR_CONTROL control, bool sacl) {
    std::wstring s;
    if (control & (sacl ? SE_SACL_PROTECTED : SE_DACL_PROTECTED)) s += L"P";
    if (control & (sacl ? SE_SACL_AUTO_INHERIT_REQ : SE_DACL_AUTO_INHERIT_REQ)) s += L"AR";
    if (control & (sacl ? SE_SACL_AUTO_INHERITED : SE_DACL_AUTO_INHERITED)) s += L"AI";
    if (isNull) return s + L"NO_ACCESS_CONTROL";
    for (const Ace& a : AcesOf(acl)) {
        s += L"(";
        switch (a.type) {
            case ACCESS_ALLOWED_ACE_TYPE: s += L"A"; break;
            case ACCESS_DENIED_ACE_TYPE: s += L"D"; break;
            case SYSTEM_AUDIT_ACE_TYPE: s += L"AU"; break;
            case SYSTEM_MANDATORY_LABEL_ACE_TYPE: s += L"ML"; break;
            default: s += L"0x" + std::to_wstring(a.type); break;
        }
        s += L";";
        for (const auto& f : kAceFlags)
            if (a.flags & f.flag) s += f.name;
        s += L";" + RightsText(a.mask, a.type == SYSTEM_MANDATORY_LABEL_ACE_TYPE) + L";;;" + SidForSddl(a.sid) + L")";
    }
    return s;
}

// ---- tokens ---------------------------------------------------------------

class TokenObject : public KObject {
public:
    TokenObject(const Identity& id, std::vector<std::wstring> extra) : identity(id), extraGroups(std::move(extra)) {}
    Identity identity;
    std::vector<std::wstring> extraGroups;
    DWORD session = 0;
};

bool IsPseudoToken(HANDLE h) {
    intptr_t v = reinterpret_cast<intptr_t>(h);
    return v == -4 || v == -5 || v == -6;
}

struct TokenView {
    Identity identity;
    std::vector<std::wstring> extra;
};

// The identity a thread took from a pipe's client, while it impersonates.
thread_local std::unique_ptr<Identity> t_impersonated;

bool ViewOf(HANDLE token, TokenView& view) {
    if (IsPseudoToken(token)) {
        // The thread's effective token is the one it impersonates, if any.
        const bool effective = reinterpret_cast<intptr_t>(token) == -6;
        view.identity = effective && t_impersonated ? *t_impersonated : CurrentIdentity();
        return true;
    }
    auto obj = ObjectAs<TokenObject>(token);
    if (!obj) return false;
    view.identity = obj->identity;
    view.extra = obj->extraGroups;
    return true;
}

struct GroupEntry {
    std::wstring sid;
    DWORD attributes;
};

constexpr DWORD kEnabledGroup = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;

std::vector<GroupEntry> GroupsOf(const Identity& id, const std::vector<std::wstring>& extra) {
    std::vector<GroupEntry> g;
    switch (id.account) {
        case Account::LocalSystem:
            g = {{L"S-1-5-32-544", kEnabledGroup | SE_GROUP_OWNER}, {L"S-1-1-0", kEnabledGroup},
                 {L"S-1-5-11", kEnabledGroup}};
            break;
        case Account::Administrator:
            g = {{L"S-1-1-0", kEnabledGroup},
                 {L"S-1-5-32-544", id.elevated ? DWORD{kEnabledGroup | SE_GROUP_OWNER} : DWORD{SE_GROUP_USE_FOR_DENY_ONLY}},
                 {L"S-1-5-32-545", kEnabledGroup},
                 {L"S-1-5-4", kEnabledGroup},
                 {L"S-1-5-11", kEnabledGroup}};
            break;
        case Account::User:
            g = {{L"S-1-1-0", kEnabledGroup}, {L"S-1-5-32-545", kEnabledGroup}, {L"S-1-5-4", kEnabledGroup},
                 {L"S-1-5-11", kEnabledGroup}};
            break;
    }
    for (const auto& e : extra) g.push_back({e, kEnabledGroup});
    return g;
}

std::wstring OwnerTextOf(const Identity& id) {
    if (id.account == Account::Administrator && id.elevated) return L"S-1-5-32-544";
    return id.sid;
}

std::wstring PrimaryGroupTextOf(const Identity& id) {
    if (id.account == Account::LocalSystem) return L"S-1-5-18";
    // The account domain's "None" group.
    size_t dash = id.sid.rfind(L'-');
    return dash == std::wstring::npos ? id.sid : id.sid.substr(0, dash) + L"-513";
}

// Copies a block (a structure and the SIDs after it) into the caller's buffer.
BOOL ReturnInfo(const Bytes& block, LPVOID out, DWORD size, PDWORD returned) {
    if (!returned) return Fail(ERROR_INVALID_PARAMETER);
    *returned = static_cast<DWORD>(block.size());
    if (!out || size < block.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    memcpy(out, block.data(), block.size());
    return TRUE;
}

// A block that starts with `count` SID_AND_ATTRIBUTES entries after `prefix`
// bytes, with the SIDs after them; the pointers are fixed up once the block
// sits in the caller's buffer, so they are stored as offsets first.
Bytes SidAttributeBlock(size_t prefix, const std::vector<GroupEntry>& entries, std::vector<size_t>& sidOffsets) {
    size_t arrayEnd = prefix + entries.size() * sizeof(SID_AND_ATTRIBUTES);
    Bytes block(arrayEnd, 0);
    sidOffsets.clear();
    for (const auto& e : entries) {
        Bytes sid = SidFromText(e.sid);
        while (block.size() % 4) block.push_back(0);
        sidOffsets.push_back(block.size());
        block.insert(block.end(), sid.begin(), sid.end());
    }
    return block;
}

}  // namespace

std::vector<TokenSid> TokenSidsOf(const Identity& identity, const std::vector<std::wstring>& extraGroups) {
    std::vector<TokenSid> sids;
    sids.push_back({SidFromText(identity.sid), false});
    for (const auto& g : GroupsOf(identity, extraGroups))
        sids.push_back({SidFromText(g.sid), (g.attributes & SE_GROUP_USE_FOR_DENY_ONLY) != 0});
    return sids;
}

std::vector<uint8_t> DefaultOwnerOf(const Identity& identity) { return SidFromText(OwnerTextOf(identity)); }

bool SplitSecurityDescriptor(const void* sd, SecurityDescriptorParts& parts) {
    parts = SecurityDescriptorParts{};
    if (!sd) return false;
    const uint8_t* p = static_cast<const uint8_t*>(sd);
    if (p[0] != SECURITY_DESCRIPTOR_REVISION) return false;
    SECURITY_DESCRIPTOR_CONTROL control = Read16(p + 2);
    parts.control = static_cast<SECURITY_DESCRIPTOR_CONTROL>(control & ~SE_SELF_RELATIVE);
    const uint8_t *owner = nullptr, *group = nullptr, *sacl = nullptr, *dacl = nullptr;
    if (control & SE_SELF_RELATIVE) {
        uint32_t o = Read32(p + 4), g = Read32(p + 8), s = Read32(p + 12), d = Read32(p + 16);
        if (o) owner = p + o;
        if (g) group = p + g;
        if (s) sacl = p + s;
        if (d) dacl = p + d;
    } else {
        const SECURITY_DESCRIPTOR* a = static_cast<const SECURITY_DESCRIPTOR*>(sd);
        owner = static_cast<const uint8_t*>(a->Owner);
        group = static_cast<const uint8_t*>(a->Group);
        sacl = reinterpret_cast<const uint8_t*>(a->Sacl);
        dacl = reinterpret_cast<const uint8_t*>(a->Dacl);
    }
    if (owner) {
        size_t n = SidSize(owner, SECURITY_MAX_SID_SIZE);
        if (!n) return false;
        parts.owner.assign(owner, owner + n);
    }
    if (group) {
        size_t n = SidSize(group, SECURITY_MAX_SID_SIZE);
        if (!n) return false;
        parts.group.assign(group, group + n);
    }
    parts.daclPresent = (control & SE_DACL_PRESENT) != 0;
    if (parts.daclPresent) {
        if (!dacl) {
            parts.daclNull = true;
        } else {
            if (!AclValid(dacl, 0xFFFF)) return false;
            parts.dacl.assign(dacl, dacl + Read16(dacl + 2));
        }
    }
    parts.saclPresent = (control & SE_SACL_PRESENT) != 0;
    if (parts.saclPresent) {
        if (!sacl) {
            parts.saclNull = true;
        } else {
            if (!AclValid(sacl, 0xFFFF)) return false;
            parts.sacl.assign(sacl, sacl + Read16(sacl + 2));
        }
    }
    return true;
}

std::vector<uint8_t> JoinSecurityDescriptor(const SecurityDescriptorParts& parts) {
    Bytes out(kHeaderSize, 0);
    SECURITY_DESCRIPTOR_CONTROL control = static_cast<SECURITY_DESCRIPTOR_CONTROL>(
        (parts.control & ~(SE_DACL_PRESENT | SE_SACL_PRESENT)) | SE_SELF_RELATIVE);
    if (parts.daclPresent) control |= SE_DACL_PRESENT;
    if (parts.saclPresent) control |= SE_SACL_PRESENT;
    uint32_t offsets[4] = {};
    auto append = [&](const Bytes& b, int slot) {
        if (b.empty()) return;
        const size_t at = out.size();
        offsets[slot] = static_cast<uint32_t>(at);
        // resize and copy: GCC's -Warray-bounds misreads an insert here.
        out.resize(at + b.size());
        memcpy(out.data() + at, b.data(), b.size());
    };
    append(parts.owner, 0);
    append(parts.group, 1);
    if (parts.saclPresent && !parts.saclNull) append(parts.sacl, 2);
    if (parts.daclPresent && !parts.daclNull) append(parts.dacl, 3);
    out[0] = SECURITY_DESCRIPTOR_REVISION;
    memcpy(out.data() + 2, &control, 2);
    for (int i = 0; i < 4; ++i) memcpy(out.data() + 4 + 4 * i, &offsets[i], 4);
    return out;
}

bool ValidSelfRelative(const void* sd, size_t size) {
    if (!sd || size < kHeaderSize) return false;
    const uint8_t* p = static_cast<const uint8_t*>(sd);
    if (p[0] != SECURITY_DESCRIPTOR_REVISION) return false;
    uint16_t control = Read16(p + 2);
    if (!(control & SE_SELF_RELATIVE)) return false;
    uint32_t o = Read32(p + 4), g = Read32(p + 8), s = Read32(p + 12), d = Read32(p + 16);
    auto sidOk = [&](uint32_t off) { return off == 0 || (off >= kHeaderSize && off < size && SidSize(p + off, size - off)); };
    auto aclOk = [&](uint32_t off) { return off == 0 || (off >= kHeaderSize && off < size && AclValid(p + off, size - off)); };
    return sidOk(o) && sidOk(g) && aclOk(s) && aclOk(d);
}

bool AccessGranted(const void* sd, const std::vector<TokenSid>& sids, ACCESS_MASK desired,
                   const GENERIC_MAPPING* mapping, ACCESS_MASK* granted) {
    auto map = [&](ACCESS_MASK m) {
        if (!mapping) return m;
        ACCESS_MASK r = m & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
        if (m & GENERIC_READ) r |= mapping->GenericRead;
        if (m & GENERIC_WRITE) r |= mapping->GenericWrite;
        if (m & GENERIC_EXECUTE) r |= mapping->GenericExecute;
        if (m & GENERIC_ALL) r |= mapping->GenericAll;
        return r;
    };
    bool maximum = (desired & MAXIMUM_ALLOWED) != 0;
    ACCESS_MASK wanted = map(desired & ~MAXIMUM_ALLOWED);
    SecurityDescriptorParts parts;
    if (!SplitSecurityDescriptor(sd, parts)) {
        if (granted) *granted = 0;
        return false;
    }
    ACCESS_MASK everything = map(GENERIC_ALL) | STANDARD_RIGHTS_ALL | (mapping ? 0 : SPECIFIC_RIGHTS_ALL);
    if (!parts.daclPresent || parts.daclNull) {
        ACCESS_MASK g = maximum ? (everything | wanted) : wanted;
        if (granted) *granted = g;
        return true;
    }
    auto holds = [&](const Bytes& sid, bool forDeny) {
        for (const auto& t : sids)
            if ((forDeny || !t.denyOnly) && t.sid == sid) return true;
        return false;
    };
    std::vector<Ace> aces = AcesOf(parts.dacl);
    static const Bytes ownerRights = SidFromText(L"S-1-3-4");
    bool hasOwnerRightsAce = false;
    for (const Ace& a : aces)
        if (a.sid == ownerRights) hasOwnerRightsAce = true;
    bool isOwner = !parts.owner.empty() && holds(parts.owner, false);
    ACCESS_MASK allowed = 0, denied = 0;
    if (isOwner && !hasOwnerRightsAce) allowed |= READ_CONTROL | WRITE_DAC;
    for (const Ace& a : aces) {
        if (a.flags & INHERIT_ONLY_ACE) continue;
        bool deny = a.type == ACCESS_DENIED_ACE_TYPE;
        if (a.type != ACCESS_ALLOWED_ACE_TYPE && !deny) continue;
        bool applies = holds(a.sid, deny) || (isOwner && a.sid == ownerRights);
        if (!applies) continue;
        ACCESS_MASK m = map(a.mask);
        if (deny)
            denied |= m & ~allowed;
        else
            allowed |= m & ~denied;
    }
    if (granted) *granted = maximum ? allowed : (allowed & wanted);
    if ((wanted & ~allowed) != 0) return false;
    return !maximum || allowed != 0 || wanted != 0;
}

HANDLE NewTokenHandle(const Identity& identity, const std::vector<std::wstring>& extraGroups) {
    return NewHandle(std::make_shared<TokenObject>(identity, extraGroups));
}

HANDLE NewSessionTokenHandle(const Identity& identity, DWORD session) {
    auto token = std::make_shared<TokenObject>(identity, std::vector<std::wstring>{});
    token->session = session;
    return NewHandle(token);
}

bool SessionOfToken(HANDLE token, DWORD& session) {
    if (IsPseudoToken(token)) {
        session = 0;
        return true;
    }
    auto obj = ObjectAs<TokenObject>(token);
    if (!obj) return false;
    session = obj->session;
    return true;
}

bool IdentityOfToken(HANDLE token, Identity& identity) {
    TokenView view;
    if (!ViewOf(token, view)) return false;
    identity = view.identity;
    return true;
}

Identity IdentityOfProcess(DWORD pid) {
    struct stat st;
    const DWORD uid =
        stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 ? static_cast<DWORD>(st.st_uid) : 0xFFFFFFFFu;
    return IdentityOfProcess(pid, uid);
}

Identity IdentityOfProcess(DWORD pid, DWORD uid) {
    if (pid == GetCurrentProcessId()) return CurrentIdentity();
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::string entry, spec;
    while (std::getline(in, entry, '\0'))
        if (entry.rfind("WINSIM_IDENTITY=", 0) == 0) spec = entry.substr(16);
    if (spec == "system") return SystemIdentity();
    if (spec.rfind("admin", 0) == 0) {
        if (spec.size() > 6 && spec[5] == ':') {
            Identity id = UserIdentity(Widen(spec.substr(6)));
            id.account = Account::Administrator;
            id.elevated = true;
            return id;
        }
        return AdminIdentity();
    }
    if (spec.rfind("limited:", 0) == 0) {
        Identity id = UserIdentity(Widen(spec.substr(8)));
        id.account = Account::Administrator;
        id.elevated = false;
        return id;
    }
    if (spec.rfind("user:", 0) == 0) return UserIdentity(Widen(spec.substr(5)));
    return uid == 0 ? AdminIdentity() : UserIdentity(L"alice");
}

namespace {

// ---- pipe descriptors enforced against the connecting process ------------

void* CapturePipeDescriptor(PSECURITY_DESCRIPTOR descriptor) {
    SecurityDescriptorParts parts;
    if (!SplitSecurityDescriptor(descriptor, parts)) return nullptr;
    return new Bytes(JoinSecurityDescriptor(parts));
}

void ReleasePipeDescriptor(void* captured) { delete static_cast<Bytes*>(captured); }

bool AdmitPipeClient(const void* captured, const PipePeer& peer, DWORD desiredAccess) {
    if (!captured) return true;
    static const GENERIC_MAPPING kFileMapping{0x00120089, 0x00120116, 0x001200A0, 0x001F01FF};
    const Bytes& sd = *static_cast<const Bytes*>(captured);
    Identity who = IdentityOfProcess(peer.processId, peer.userId);
    return AccessGranted(sd.data(), TokenSidsOf(who), desiredAccess, &kFileMapping);
}

// The pipe area calls PipeDescriptorBytes, which links this file into every
// program that creates a pipe, so every pipe is checked.
const bool kPipeHooksInstalled = [] {
    SetPipeSecurityHooks({CapturePipeDescriptor, ReleasePipeDescriptor, AdmitPipeClient});
    return true;
}();

}  // namespace

bool ImpersonatePipeClient(DWORD pid, DWORD uid) {
    // A process that has gone leaves no environment to read its identity from.
    if (pid != static_cast<DWORD>(getpid()) && access(("/proc/" + std::to_string(pid) + "/environ").c_str(), R_OK) != 0)
        return false;
    t_impersonated = std::make_unique<Identity>(IdentityOfProcess(pid, uid));
    return true;
}

std::vector<uint8_t> PipeDescriptorBytes(PSECURITY_DESCRIPTOR given) {
    SecurityDescriptorParts parts;
    if (given) {
        if (!SplitSecurityDescriptor(given, parts)) return {};
        return JoinSecurityDescriptor(parts);
    }
    // Windows' default for a pipe: full control to LocalSystem, the
    // administrators and the creator, read to Everyone and anonymous.
    Identity creator = CurrentIdentity();
    parts.owner = DefaultOwnerOf(creator);
    Bytes creatorSid = SidFromText(creator.sid);
    std::vector<Ace> aces = {
        {ACCESS_ALLOWED_ACE_TYPE, 0, 0x001F01FF, SidFromText(L"S-1-5-18")},
        {ACCESS_ALLOWED_ACE_TYPE, 0, 0x001F01FF, SidFromText(L"S-1-5-32-544")},
        {ACCESS_ALLOWED_ACE_TYPE, 0, 0x001F01FF, creatorSid},
        {ACCESS_ALLOWED_ACE_TYPE, 0, 0x00120089, SidFromText(L"S-1-1-0")},
        {ACCESS_ALLOWED_ACE_TYPE, 0, 0x00120089, SidFromText(L"S-1-5-7")},
    };
    parts.daclPresent = true;
    parts.dacl = MakeAcl(aces);
    return JoinSecurityDescriptor(parts);
}
}  // namespace winsim

using namespace winsim;

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR StringSecurityDescriptor, DWORD StringSDRevision,
                                                          PSECURITY_DESCRIPTOR* SecurityDescriptor,
                                                          PULONG SecurityDescriptorSize) {
    if (!StringSecurityDescriptor || !SecurityDescriptor) return Fail(ERROR_INVALID_PARAMETER);
    if (StringSDRevision != SDDL_REVISION_1) return Fail(ERROR_UNKNOWN_REVISION);
    SecurityDescriptorParts parts;
    if (!ParseSddl(StringSecurityDescriptor, parts)) return FALSE;
    std::vector<uint8_t> bytes = JoinSecurityDescriptor(parts);
    void* out = LocalAlloc(LMEM_FIXED, bytes.size());
    if (!out) return FALSE;
    memcpy(out, bytes.data(), bytes.size());
    *SecurityDescriptor = out;
    if (SecurityDescriptorSize) *SecurityDescriptorSize = static_cast<ULONG>(bytes.size());
    return TRUE;
}

BOOL ConvertSecurityDescriptorToStringSecurityDescriptorW(PSECURITY_DESCRIPTOR SecurityDescriptor,
                                                          DWORD RequestedStringSDRevision,
                                                          SECURITY_INFORMATION SecurityInformation,
                                                          LPWSTR* StringSecurityDescriptor,
                                                          PULONG StringSecurityDescriptorLen) {
    if (!SecurityDescriptor || !StringSecurityDescriptor) return Fail(ERROR_INVALID_PARAMETER);
    if (RequestedStringSDRevision != SDDL_REVISION_1) return Fail(ERROR_UNKNOWN_REVISION);
    SecurityDescriptorParts parts;
    if (!SplitSecurityDescriptor(SecurityDescriptor, parts)) return Fail(ERROR_INVALID_SECURITY_DESCR);
    std::wstring text;
    if ((SecurityInformation & OWNER_SECURITY_INFORMATION) && !parts.owner.empty())
        text += L"O:" + SidForSddl(parts.owner);
    if ((SecurityInformation & GROUP_SECURITY_INFORMATION) && !parts.group.empty())
        text += L"G:" + SidForSddl(parts.group);
    if ((SecurityInformation & DACL_SECURITY_INFORMATION) && parts.daclPresent)
        text += L"D:" + AclText(parts.dacl, parts.daclNull, parts.control, false);
    if ((SecurityInformation & SACL_SECURITY_INFORMATION) && parts.saclPresent)
        text += L"S:" + AclText(parts.sacl, parts.saclNull, parts.control, true);
    LPWSTR out = static_cast<LPWSTR>(LocalAlloc(LMEM_FIXED, (text.size() + 1) * sizeof(wchar_t)));
    if (!out) return FALSE;
    wmemcpy(out, text.c_str(), text.size() + 1);
    *StringSecurityDescriptor = out;
    if (StringSecurityDescriptorLen) *StringSecurityDescriptorLen = static_cast<ULONG>(text.size() + 1);
    return TRUE;
}

BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor) {
    SecurityDescriptorParts parts;
    if (!SplitSecurityDescriptor(pSecurityDescriptor, parts)) return Fail(ERROR_INVALID_SECURITY_DESCR);
    return TRUE;
}

DWORD GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR pSecurityDescriptor) {
    if (!pSecurityDescriptor) return 0;
    const uint8_t* p = static_cast<const uint8_t*>(pSecurityDescriptor);
    if (Read16(p + 2) & SE_SELF_RELATIVE) {
        size_t end = kHeaderSize;
        uint32_t o = Read32(p + 4), g = Read32(p + 8), s = Read32(p + 12), d = Read32(p + 16);
        if (o) end = std::max(end, o + SidSize(p + o, SECURITY_MAX_SID_SIZE));
        if (g) end = std::max(end, g + SidSize(p + g, SECURITY_MAX_SID_SIZE));
        if (s) end = std::max<size_t>(end, s + Read16(p + s + 2));
        if (d) end = std::max<size_t>(end, d + Read16(p + d + 2));
        return static_cast<DWORD>(end);
    }
    SecurityDescriptorParts parts;
    if (!SplitSecurityDescriptor(pSecurityDescriptor, parts)) return 0;
    return static_cast<DWORD>(sizeof(SECURITY_DESCRIPTOR) + parts.owner.size() + parts.group.size() +
                              parts.dacl.size() + parts.sacl.size());
}

namespace {

// The address of one part inside the caller's descriptor (either form).
const uint8_t* PartAddress(PSECURITY_DESCRIPTOR sd, int slot) {
    const uint8_t* p = static_cast<const uint8_t*>(sd);
    if (Read16(p + 2) & SE_SELF_RELATIVE) {
        uint32_t off = Read32(p + 4 + 4 * slot);
        return off ? p + off : nullptr;
    }
    const SECURITY_DESCRIPTOR* a = static_cast<const SECURITY_DESCRIPTOR*>(sd);
    switch (slot) {
        case 0: return static_cast<const uint8_t*>(a->Owner);
        case 1: return static_cast<const uint8_t*>(a->Group);
        case 2: return reinterpret_cast<const uint8_t*>(a->Sacl);
        default: return reinterpret_cast<const uint8_t*>(a->Dacl);
    }
}

bool CheckedDescriptor(PSECURITY_DESCRIPTOR sd) {
    if (!sd || static_cast<const uint8_t*>(sd)[0] != SECURITY_DESCRIPTOR_REVISION) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return false;
    }
    return true;
}

}  // namespace

BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, LPBOOL lpbDaclPresent, PACL* pDacl,
                               LPBOOL lpbDaclDefaulted) {
    if (!CheckedDescriptor(pSecurityDescriptor)) return FALSE;
    if (!lpbDaclPresent || !pDacl || !lpbDaclDefaulted) return Fail(ERROR_INVALID_PARAMETER);
    uint16_t control = Read16(static_cast<const uint8_t*>(pSecurityDescriptor) + 2);
    *lpbDaclPresent = (control & SE_DACL_PRESENT) ? TRUE : FALSE;
    *pDacl = *lpbDaclPresent ? reinterpret_cast<PACL>(const_cast<uint8_t*>(PartAddress(pSecurityDescriptor, 3)))
                             : nullptr;
    *lpbDaclDefaulted = (control & SE_DACL_DEFAULTED) ? TRUE : FALSE;
    return TRUE;
}

BOOL GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR pSecurityDescriptor, PSID* pOwner, LPBOOL lpbOwnerDefaulted) {
    if (!CheckedDescriptor(pSecurityDescriptor)) return FALSE;
    if (!pOwner || !lpbOwnerDefaulted) return Fail(ERROR_INVALID_PARAMETER);
    *pOwner = const_cast<uint8_t*>(PartAddress(pSecurityDescriptor, 0));
    *lpbOwnerDefaulted =
        (Read16(static_cast<const uint8_t*>(pSecurityDescriptor) + 2) & SE_OWNER_DEFAULTED) ? TRUE : FALSE;
    return TRUE;
}

BOOL GetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR pSecurityDescriptor, PSID* pGroup, LPBOOL lpbGroupDefaulted) {
    if (!CheckedDescriptor(pSecurityDescriptor)) return FALSE;
    if (!pGroup || !lpbGroupDefaulted) return Fail(ERROR_INVALID_PARAMETER);
    *pGroup = const_cast<uint8_t*>(PartAddress(pSecurityDescriptor, 1));
    *lpbGroupDefaulted =
        (Read16(static_cast<const uint8_t*>(pSecurityDescriptor) + 2) & SE_GROUP_DEFAULTED) ? TRUE : FALSE;
    return TRUE;
}

BOOL IsValidAcl(PACL pAcl) {
    if (!pAcl) return FALSE;
    return AclValid(reinterpret_cast<const uint8_t*>(pAcl), 0xFFFF) ? TRUE : FALSE;
}

BOOL IsWellKnownSid(PSID pSid, WELL_KNOWN_SID_TYPE WellKnownSidType) {
    static const struct {
        WELL_KNOWN_SID_TYPE type;
        const wchar_t* sid;
    } kKnown[] = {
        {WinNullSid, L"S-1-0-0"},          {WinWorldSid, L"S-1-1-0"},
        {WinLocalSid, L"S-1-2-0"},         {WinCreatorOwnerSid, L"S-1-3-0"},
        {WinCreatorGroupSid, L"S-1-3-1"},  {WinNtAuthoritySid, L"S-1-5"},
        {WinNetworkSid, L"S-1-5-2"},       {WinInteractiveSid, L"S-1-5-4"},
        {WinServiceSid, L"S-1-5-6"},       {WinAnonymousSid, L"S-1-5-7"},
        {WinAuthenticatedUserSid, L"S-1-5-11"}, {WinLocalSystemSid, L"S-1-5-18"},
        {WinLocalServiceSid, L"S-1-5-19"}, {WinNetworkServiceSid, L"S-1-5-20"},
        {WinBuiltinDomainSid, L"S-1-5-32"}, {WinBuiltinAdministratorsSid, L"S-1-5-32-544"},
        {WinBuiltinUsersSid, L"S-1-5-32-545"}, {WinBuiltinGuestsSid, L"S-1-5-32-546"},
    };
    if (!pSid || !IsValidSid(pSid)) return FALSE;
    std::wstring text = SidText(SidBytesOf(pSid));
    for (const auto& k : kKnown)
        if (k.type == WellKnownSidType) return text == k.sid ? TRUE : FALSE;
    return FALSE;
}

BOOL OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, PHANDLE TokenHandle) {
    (void)DesiredAccess;
    if (!TokenHandle) return Fail(ERROR_INVALID_PARAMETER);
    // Only this process's own token can be opened through its pseudo handle.
    if (ProcessHandle != GetCurrentProcess()) return Fail(ERROR_INVALID_HANDLE);
    *TokenHandle = NewTokenHandle(CurrentIdentity());
    return *TokenHandle ? TRUE : FALSE;
}

BOOL OpenThreadToken(HANDLE ThreadHandle, DWORD DesiredAccess, BOOL OpenAsSelf, PHANDLE TokenHandle) {
    (void)DesiredAccess;
    (void)OpenAsSelf;
    if (!TokenHandle) return Fail(ERROR_INVALID_PARAMETER);
    if (ThreadHandle != GetCurrentThread()) return Fail(ERROR_INVALID_HANDLE);
    if (!t_impersonated) return Fail(ERROR_NO_TOKEN);
    *TokenHandle = NewTokenHandle(*t_impersonated);
    return *TokenHandle ? TRUE : FALSE;
}

BOOL RevertToSelf() {
    t_impersonated.reset();
    return TRUE;
}

BOOL GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass, LPVOID TokenInformation,
                         DWORD TokenInformationLength, PDWORD ReturnLength) {
    TokenView view;
    if (!ViewOf(TokenHandle, view)) return Fail(ERROR_INVALID_HANDLE);
    const Identity& id = view.identity;
    auto single = [&](const std::wstring& sidText, size_t structSize, DWORD attributes) -> BOOL {
        // One SID_AND_ATTRIBUTES (or one PSID) followed by the SID itself.
        Bytes sid = SidFromText(sidText);
        Bytes block(structSize, 0);
        while (block.size() % 4) block.push_back(0);
        size_t off = block.size();
        block.insert(block.end(), sid.begin(), sid.end());
        if (!ReturnInfo(block, TokenInformation, TokenInformationLength, ReturnLength)) return FALSE;
        uint8_t* base = static_cast<uint8_t*>(TokenInformation);
        PSID p = base + off;
        memcpy(base, &p, sizeof p);
        if (structSize >= sizeof(SID_AND_ATTRIBUTES)) memcpy(base + sizeof(PSID), &attributes, sizeof attributes);
        return TRUE;
    };
    switch (TokenInformationClass) {
        case TokenUser:
            return single(id.sid, sizeof(TOKEN_USER), 0);
        case TokenOwner:
            return single(OwnerTextOf(id), sizeof(TOKEN_OWNER), 0);
        case TokenPrimaryGroup:
            return single(PrimaryGroupTextOf(id), sizeof(TOKEN_PRIMARY_GROUP), 0);
        case TokenGroups: {
            std::vector<GroupEntry> groups = GroupsOf(id, view.extra);
            std::vector<size_t> offsets;
            size_t prefix = offsetof(TOKEN_GROUPS, Groups);
            Bytes block = SidAttributeBlock(prefix, groups, offsets);
            if (!ReturnInfo(block, TokenInformation, TokenInformationLength, ReturnLength)) return FALSE;
            auto* out = static_cast<TOKEN_GROUPS*>(TokenInformation);
            out->GroupCount = static_cast<DWORD>(groups.size());
            uint8_t* base = static_cast<uint8_t*>(TokenInformation);
            for (size_t i = 0; i < groups.size(); ++i) {
                SID_AND_ATTRIBUTES entry{base + offsets[i], groups[i].attributes};
                memcpy(base + prefix + i * sizeof(SID_AND_ATTRIBUTES), &entry, sizeof entry);
            }
            return TRUE;
        }
        case TokenElevation: {
            TOKEN_ELEVATION e{(id.account == Account::LocalSystem || (id.account == Account::Administrator && id.elevated))
                                  ? 1u
                                  : 0u};
            Bytes block(sizeof e);
            memcpy(block.data(), &e, sizeof e);
            return ReturnInfo(block, TokenInformation, TokenInformationLength, ReturnLength);
        }
        case TokenElevationType: {
            TOKEN_ELEVATION_TYPE t = id.account == Account::Administrator
                                         ? (id.elevated ? TokenElevationTypeFull : TokenElevationTypeLimited)
                                         : TokenElevationTypeDefault;
            Bytes block(sizeof t);
            memcpy(block.data(), &t, sizeof t);
            return ReturnInfo(block, TokenInformation, TokenInformationLength, ReturnLength);
        }
        case TokenLinkedToken: {
            if (id.account != Account::Administrator) return Fail(ERROR_NO_SUCH_LOGON_SESSION);
            TOKEN_LINKED_TOKEN linked{nullptr};
            Bytes block(sizeof linked);
            if (!ReturnInfo(block, TokenInformation, TokenInformationLength, ReturnLength)) return FALSE;
            Identity other = id;
            other.elevated = !id.elevated;
            DWORD session = 0;
            SessionOfToken(TokenHandle, session);
            linked.LinkedToken = NewSessionTokenHandle(other, session);
            memcpy(TokenInformation, &linked, sizeof linked);
            return TRUE;
        }
        default:
            return Fail(ERROR_INVALID_PARAMETER);
    }
}

BOOL CheckTokenMembership(HANDLE TokenHandle, PSID SidToCheck, PBOOL IsMember) {
    if (!SidToCheck || !IsMember || !IsValidSid(SidToCheck)) return Fail(ERROR_INVALID_PARAMETER);
    TokenView view;
    if (!ViewOf(TokenHandle ? TokenHandle : GetCurrentThreadEffectiveToken(), view)) return Fail(ERROR_INVALID_HANDLE);
    Bytes wanted = SidBytesOf(SidToCheck);
    *IsMember = FALSE;
    for (const auto& t : TokenSidsOf(view.identity, view.extra))
        if (!t.denyOnly && t.sid == wanted) *IsMember = TRUE;
    return TRUE;
}
