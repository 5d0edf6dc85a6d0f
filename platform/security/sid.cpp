/*
 * Builds, reads, compares and copies SIDs as raw bytes behind the Windows function names. Text is
 * parsed into an authority, a list of sub-authorities and a count, which MakeSid lays out in
 * LocalAlloc memory; text that does not parse is tried as a two-letter alias. The way back
 * validates the SID first, because its count byte decides how far the readers go. The alias table
 * is constant, so calls share no state here beyond the thread's last error.
 */
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <string>

#include "platform/machine/machine.h"
#include "platform/base/win_errors.h"
#include "platform/base/win_memory.h"
#include "platform/security/win_sid.h"

namespace {

// One revision byte, one count byte and six authority bytes come before the sub-authorities, so
// sub-authority i starts at offset 8 + 4 * i.
constexpr size_t kHeaderSize = 8;

// Byte access throughout: callers keep SIDs in plain byte buffers, which need
// not be aligned for the structure.
BYTE* Bytes(PSID p) { return static_cast<BYTE*>(p); }
BYTE& RevisionOf(PSID p) { return Bytes(p)[0]; }
BYTE& CountOf(PSID p) { return Bytes(p)[1]; }
BYTE* AuthorityOf(PSID p) { return Bytes(p) + 2; }

// The length follows from the count alone: 0 gives 8 bytes, 5 gives 28 and 15 gives 68. The count
// is not checked here; even 255 gives 1028, so the sum cannot overflow.
DWORD SidLength(BYTE count) { return static_cast<DWORD>(kHeaderSize + 4u * count); }

// The six authority bytes are stored most significant first, so 0,0,0,0,0,5 reads as 5.
// Sub-authorities differ: they are kept in the machine's own byte order and copied whole.
uint64_t AuthorityValue(const BYTE* a) {
    uint64_t v = 0;
    for (int i = 0; i < 6; ++i) v = (v << 8) | a[i];
    return v;
}

// Inverse of AuthorityValue. Filling from the last byte backwards puts the low byte at a[5]. Bits
// above 48 would be dropped, but ReadAuthority's digit limit and six-byte inputs keep values
// within range.
void SetAuthority(BYTE* a, uint64_t v) {
    for (int i = 5; i >= 0; --i) {
        a[i] = static_cast<BYTE>(v & 0xFF);
        v >>= 8;
    }
}

// A SID in LocalAlloc memory, as the string conversion hands it out.
PSID MakeSid(uint64_t authority, const DWORD* subs, BYTE count) {
    // The count is not checked here, so callers must bound it and supply at least that many
    // entries in subs. The parser stops at SID_MAX_SUB_AUTHORITIES, and AllocateAndInitializeSid
    // at 8.
    PSID sid = LocalAlloc(LPTR, SidLength(count));
    if (!sid) return nullptr;
    RevisionOf(sid) = SID_REVISION;
    CountOf(sid) = count;
    SetAuthority(AuthorityOf(sid), authority);
    // With a count of zero subs is not touched, and the SID is just its 8-byte header.
    if (count) std::memcpy(Bytes(sid) + kHeaderSize, subs, 4u * count);
    return sid;
}

bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

// Returns -1 for anything that is no hex digit, the terminator included, which is what ends the
// digit loop in ReadAuthority at the end of the text.
int HexValue(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

// One or more decimal digits with a value of at most `max`.
bool ReadDecimal(const wchar_t*& p, uint64_t max, uint64_t& value) {
    // Since p is a reference, success leaves it on the first character after the digits. After a
    // failure it may stand in the middle of a number, so callers give up the whole parse.
    if (!IsDigit(*p)) return false;
    value = 0;
    while (IsDigit(*p)) {
        value = value * 10 + static_cast<uint64_t>(*p - L'0');
        // Checking after each digit keeps the 64-bit value from wrapping: it is at most max before
        // the next multiplication, and the largest max used is 32 bits. For that max, 4294967296
        // is rejected at its tenth digit.
        if (value > max) return false;
        ++p;
    }
    return true;
}

// The identifier authority: decimal up to 32 bits, or "0x" and up to 12 hex
// digits for the full 48 bits.
bool ReadAuthority(const wchar_t*& p, uint64_t& value) {
    // The prefix commits to hex: "0x" with no digit after it fails instead of being read as a
    // decimal zero. p[1] is looked at only when p[0] is '0', so an empty rest is not read past its
    // terminator.
    if (p[0] == L'0' && (p[1] == L'x' || p[1] == L'X')) {
        p += 2;
        int digits = 0;
        value = 0;
        while (HexValue(*p) >= 0) {
            // Twelve digits of 4 bits fill the 48 bits exactly. Leading zeros count towards the
            // limit too.
            if (++digits > 12) return false;
            value = (value << 4) | static_cast<uint64_t>(HexValue(*p));
            ++p;
        }
        return digits > 0;
    }
    return ReadDecimal(p, 0xFFFFFFFFull, value);
}

// Splits text such as S-1-5-32-544 into authority 5, subs {32, 544} and count 2. subs must have
// room for SID_MAX_SUB_AUTHORITIES entries. The outputs may be partly written when the result is
// false, so they count only on success.
bool ParseSidText(const wchar_t* text, uint64_t& authority, DWORD* subs, BYTE& count) {
    const wchar_t* p = text;
    if ((p[0] != L'S' && p[0] != L's') || p[1] != L'-') return false;
    p += 2;
    uint64_t revision = 0;
    if (!ReadDecimal(p, 0xFF, revision) || revision != SID_REVISION) return false;
    // The increment also happens on a mismatch, perhaps stepping past the terminator, but the
    // function returns at once and p is not read again.
    if (*p++ != L'-') return false;
    if (!ReadAuthority(p, authority)) return false;
    count = 0;
    // No sub-authority is required: S-1-5 parses with count 0. A trailing dash fails, because
    // ReadDecimal then finds no digit.
    while (*p == L'-') {
        ++p;
        uint64_t v = 0;
        // The limit is tested before the number is read, so one entry too many is refused before
        // it could be stored beyond the end of subs.
        if (count == SID_MAX_SUB_AUTHORITIES || !ReadDecimal(p, 0xFFFFFFFFull, v)) return false;
        subs[count++] = static_cast<DWORD>(v);
    }
    // Anything left over, even a trailing space, makes the text invalid.
    return *p == 0;
}

// The two-letter SID constants of SDDL. Domain-relative ones need a domain
// the machine belongs to; machine-relative ones use the machine's own
// account domain.
enum class AliasKind { WellKnown, Machine, Domain };

// For WellKnown rows, authority, count and subs describe the complete SID. Machine and Domain rows
// leave authority and count at 0 and hold just a relative id in subs[0]. The array is as long as
// the longest row, UD, needs.
struct Alias {
    const wchar_t* name;
    AliasKind kind;
    uint64_t authority;
    BYTE count;
    DWORD subs[6];
};

constexpr uint64_t kWorld = 1, kCreator = 3, kNt = 5, kPackage = 15, kLabel = 16, kAuthn = 18;
constexpr DWORD kBuiltin = SECURITY_BUILTIN_DOMAIN_RID;

// BA, for example, yields S-1-5-32-544. The count in a row must match its listed values, since
// MakeSid copies exactly that many; too small a count would silently shorten the SID.
const Alias kAliases[] = {
    {L"AA", AliasKind::WellKnown, kNt, 2, {kBuiltin, 579}},
    {L"AC", AliasKind::WellKnown, kPackage, 2, {2, 1}},
    {L"AN", AliasKind::WellKnown, kNt, 1, {SECURITY_ANONYMOUS_LOGON_RID}},
    {L"AO", AliasKind::WellKnown, kNt, 2, {kBuiltin, 548}},
    {L"AP", AliasKind::Domain, 0, 0, {525}},
    {L"AS", AliasKind::WellKnown, kAuthn, 1, {1}},
    {L"AU", AliasKind::WellKnown, kNt, 1, {SECURITY_AUTHENTICATED_USER_RID}},
    {L"BA", AliasKind::WellKnown, kNt, 2, {kBuiltin, DOMAIN_ALIAS_RID_ADMINS}},
    {L"BG", AliasKind::WellKnown, kNt, 2, {kBuiltin, DOMAIN_ALIAS_RID_GUESTS}},
    {L"BO", AliasKind::WellKnown, kNt, 2, {kBuiltin, 551}},
    {L"BU", AliasKind::WellKnown, kNt, 2, {kBuiltin, DOMAIN_ALIAS_RID_USERS}},
    {L"CA", AliasKind::Domain, 0, 0, {517}},
    {L"CD", AliasKind::WellKnown, kNt, 2, {kBuiltin, 574}},
    {L"CG", AliasKind::WellKnown, kCreator, 1, {1}},
    {L"CN", AliasKind::Domain, 0, 0, {522}},
    {L"CO", AliasKind::WellKnown, kCreator, 1, {0}},
    {L"CY", AliasKind::WellKnown, kNt, 2, {kBuiltin, 569}},
    {L"DA", AliasKind::Domain, 0, 0, {512}},
    {L"DC", AliasKind::Domain, 0, 0, {515}},
    {L"DD", AliasKind::Domain, 0, 0, {516}},
    {L"DG", AliasKind::Domain, 0, 0, {514}},
    {L"DU", AliasKind::Domain, 0, 0, {513}},
    {L"EA", AliasKind::Domain, 0, 0, {519}},
    {L"ED", AliasKind::WellKnown, kNt, 1, {SECURITY_ENTERPRISE_CONTROLLERS_RID}},
    {L"EK", AliasKind::Domain, 0, 0, {527}},
    {L"ER", AliasKind::WellKnown, kNt, 2, {kBuiltin, 573}},
    {L"ES", AliasKind::WellKnown, kNt, 2, {kBuiltin, 576}},
    {L"HA", AliasKind::WellKnown, kNt, 2, {kBuiltin, 578}},
    {L"HI", AliasKind::WellKnown, kLabel, 1, {0x3000}},
    {L"IS", AliasKind::WellKnown, kNt, 2, {kBuiltin, 568}},
    {L"IU", AliasKind::WellKnown, kNt, 1, {SECURITY_INTERACTIVE_RID}},
    {L"KA", AliasKind::Domain, 0, 0, {526}},
    {L"LA", AliasKind::Machine, 0, 0, {DOMAIN_USER_RID_ADMIN}},
    {L"LG", AliasKind::Machine, 0, 0, {DOMAIN_USER_RID_GUEST}},
    {L"LS", AliasKind::WellKnown, kNt, 1, {SECURITY_LOCAL_SERVICE_RID}},
    {L"LU", AliasKind::WellKnown, kNt, 2, {kBuiltin, 559}},
    {L"LW", AliasKind::WellKnown, kLabel, 1, {0x1000}},
    {L"ME", AliasKind::WellKnown, kLabel, 1, {0x2000}},
    {L"MP", AliasKind::WellKnown, kLabel, 1, {0x2100}},
    {L"MS", AliasKind::WellKnown, kNt, 2, {kBuiltin, 577}},
    {L"MU", AliasKind::WellKnown, kNt, 2, {kBuiltin, 558}},
    {L"NO", AliasKind::WellKnown, kNt, 2, {kBuiltin, 556}},
    {L"NS", AliasKind::WellKnown, kNt, 1, {SECURITY_NETWORK_SERVICE_RID}},
    {L"NU", AliasKind::WellKnown, kNt, 1, {SECURITY_NETWORK_RID}},
    {L"OW", AliasKind::WellKnown, kCreator, 1, {4}},
    {L"PA", AliasKind::Domain, 0, 0, {520}},
    {L"PO", AliasKind::WellKnown, kNt, 2, {kBuiltin, 550}},
    {L"PS", AliasKind::WellKnown, kNt, 1, {SECURITY_PRINCIPAL_SELF_RID}},
    {L"PU", AliasKind::WellKnown, kNt, 2, {kBuiltin, 547}},
    {L"RA", AliasKind::WellKnown, kNt, 2, {kBuiltin, 575}},
    {L"RC", AliasKind::WellKnown, kNt, 1, {SECURITY_RESTRICTED_CODE_RID}},
    {L"RD", AliasKind::WellKnown, kNt, 2, {kBuiltin, 555}},
    {L"RE", AliasKind::WellKnown, kNt, 2, {kBuiltin, 552}},
    {L"RM", AliasKind::WellKnown, kNt, 2, {kBuiltin, 580}},
    {L"RO", AliasKind::Domain, 0, 0, {498}},
    {L"RS", AliasKind::Domain, 0, 0, {553}},
    {L"RU", AliasKind::WellKnown, kNt, 2, {kBuiltin, 554}},
    {L"SA", AliasKind::Domain, 0, 0, {518}},
    {L"SI", AliasKind::WellKnown, kLabel, 1, {0x4000}},
    {L"SO", AliasKind::WellKnown, kNt, 2, {kBuiltin, 549}},
    {L"SS", AliasKind::WellKnown, kAuthn, 1, {2}},
    {L"SU", AliasKind::WellKnown, kNt, 1, {SECURITY_SERVICE_RID}},
    {L"SY", AliasKind::WellKnown, kNt, 1, {SECURITY_LOCAL_SYSTEM_RID}},
    {L"UD", AliasKind::WellKnown, kNt, 6, {SECURITY_USERMODEDRIVERHOST_ID_BASE_RID, 0, 0, 0, 0, 0}},
    {L"WD", AliasKind::WellKnown, kWorld, 1, {0}},
    {L"WR", AliasKind::WellKnown, kNt, 1, {SECURITY_WRITE_RESTRICTED_CODE_RID}},
};

// The machine's account domain (S-1-5-21-a-b-c), taken from its built-in
// administrator, whose relative id is 500.
bool MachineDomain(uint64_t& authority, DWORD* subs, BYTE& count) {
    std::wstring admin = winsim::UserIdentity(L"Administrator").sid;
    size_t dash = admin.rfind(L'-');
    // Cutting at the last dash drops the relative id: S-1-5-21-a-b-c-500 becomes S-1-5-21-a-b-c.
    if (dash == std::wstring::npos) return false;
    std::wstring domain = admin.substr(0, dash);
    // A full list is refused so that the caller can append a relative id without leaving its
    // array.
    return ParseSidText(domain.c_str(), authority, subs, count) && count < SID_MAX_SUB_AUTHORITIES;
}

// known tells an unrecognised name from a recognised one that yields no SID: both return null, but
// only the second sets it to true.
PSID SidForAlias(const wchar_t* text, bool& known) {
    known = false;
    // Requiring exactly two characters keeps a longer text from matching by its first two, and
    // makes both index reads below valid. Letters are compared as they are, so "ba" is no alias.
    if (wcslen(text) != 2) return nullptr;
    for (const Alias& a : kAliases) {
        if (text[0] != a.name[0] || text[1] != a.name[1]) continue;
        known = true;
        switch (a.kind) {
            case AliasKind::WellKnown:
                return MakeSid(a.authority, a.subs, a.count);
            case AliasKind::Machine: {
                uint64_t authority = 0;
                DWORD subs[SID_MAX_SUB_AUTHORITIES] = {};
                BYTE count = 0;
                if (!MachineDomain(authority, subs, count)) return nullptr;
                // For LA the parsed domain has count 4 (21, a, b, c); 500 goes into subs[4] and
                // the count becomes 5.
                subs[count++] = a.subs[0];
                return MakeSid(authority, subs, count);
            }
            case AliasKind::Domain:
                // The simulated machine is in no domain.
                return nullptr;
        }
    }
    return nullptr;
}

}  // namespace

// The caller owns the result and releases it with LocalFree. *Sid is written only on success.
BOOL ConvertStringSidToSidW(LPCWSTR StringSid, PSID* Sid) {
    if (!StringSid || !Sid) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    uint64_t authority = 0;
    DWORD subs[SID_MAX_SUB_AUTHORITIES] = {};
    BYTE count = 0;
    PSID result = nullptr;
    // The two notations cannot collide: a numeric SID needs at least "S-1-" and an authority,
    // while an alias has exactly two characters.
    if (ParseSidText(StringSid, authority, subs, count)) {
        result = MakeSid(authority, subs, count);
        if (!result) return FALSE;  // LocalAlloc set the error
    } else {
        bool known = false;
        result = SidForAlias(StringSid, known);
    }
    // Malformed text, an unknown alias and a domain alias all end here with the same error.
    if (!result) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    *Sid = result;
    return TRUE;
}

BOOL ConvertSidToStringSidW(PSID Sid, LPWSTR* StringSid) {
    if (!Sid || !StringSid) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // This check must come before any byte is formatted: it bounds the sub-authority loop and
    // guarantees the revision that the literal "S-1-" below spells out.
    if (!IsValidSid(Sid)) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    std::wstring text = L"S-1-";
    const BYTE* v = AuthorityOf(Sid);
    // Two zero leading bytes mean the authority fits in 32 bits, the same limit ReadAuthority sets
    // for decimal, so the text can be parsed back.
    if (v[0] == 0 && v[1] == 0) {
        text += std::to_wstring(AuthorityValue(v));
    } else {
        // Authorities beyond 32 bits are written as all twelve hex digits.
        static const wchar_t kHex[] = L"0123456789ABCDEF";
        text += L"0x";
        // Each byte gives its high half first, so 01 00 00 00 00 05 becomes 0x010000000005.
        for (int i = 0; i < 6; ++i) {
            text += kHex[v[i] >> 4];
            text += kHex[v[i] & 0xF];
        }
    }
    for (BYTE i = 0; i < CountOf(Sid); ++i) {
        DWORD sub;
        // Copied out rather than read through a DWORD pointer, because the SID may start at any
        // address.
        std::memcpy(&sub, Bytes(Sid) + kHeaderSize + 4u * i, 4);
        text += L'-';
        text += std::to_wstring(sub);
    }
    // The extra character is for the terminator, which the copy below brings along from c_str().
    // The caller frees the text with LocalFree.
    LPWSTR out = static_cast<LPWSTR>(LocalAlloc(LMEM_FIXED, (text.size() + 1) * sizeof(wchar_t)));
    if (!out) return FALSE;
    std::memcpy(out, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    *StringSid = out;
    return TRUE;
}

// Looks at the first two bytes only and cannot tell whether the buffer really holds the length the
// count implies. It leaves the last error alone; callers here set it themselves.
BOOL IsValidSid(PSID pSid) {
    if (!pSid) return FALSE;
    return RevisionOf(pSid) == SID_REVISION && CountOf(pSid) <= SID_MAX_SUB_AUTHORITIES;
}

DWORD GetLengthSid(PSID pSid) { return pSid ? SidLength(CountOf(pSid)) : 0; }

DWORD GetSidLengthRequired(UCHAR nSubAuthorityCount) { return SidLength(nSubAuthorityCount); }

// Null pointers fail the validity check, so they give ERROR_INVALID_SID rather than a crash.
BOOL EqualSid(PSID pSid1, PSID pSid2) {
    if (!IsValidSid(pSid1) || !IsValidSid(pSid2)) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    DWORD n = GetLengthSid(pSid1);
    // Lengths are compared first so that memcmp stays inside both SIDs: S-1-5-32 takes 12 bytes
    // and S-1-5-32-544 takes 16.
    bool same = n == GetLengthSid(pSid2) && std::memcmp(pSid1, pSid2, n) == 0;
    // FALSE can mean unequal or invalid. Clearing the error lets a caller tell the two apart.
    SetLastError(ERROR_SUCCESS);
    return same ? TRUE : FALSE;
}

BOOL CopySid(DWORD nDestinationSidLength, PSID pDestinationSid, PSID pSourceSid) {
    if (!IsValidSid(pSourceSid)) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    // Validation above caps the count, so n is at most 68 here.
    DWORD n = GetLengthSid(pSourceSid);
    if (nDestinationSidLength < n || !pDestinationSid) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // memmove keeps the copy correct when the two buffers overlap.
    std::memmove(pDestinationSid, pSourceSid, n);
    return TRUE;
}

// Writes just the 8 header bytes. The caller provides a buffer of GetSidLengthRequired(count)
// bytes and then fills each sub-authority through GetSidSubAuthority; until then those hold
// whatever the buffer held.
BOOL InitializeSid(PSID Sid, PSID_IDENTIFIER_AUTHORITY pIdentifierAuthority, BYTE nSubAuthorityCount) {
    if (!Sid || !pIdentifierAuthority) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (nSubAuthorityCount > SID_MAX_SUB_AUTHORITIES) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    RevisionOf(Sid) = SID_REVISION;
    CountOf(Sid) = nSubAuthorityCount;
    std::memcpy(AuthorityOf(Sid), pIdentifierAuthority->Value, 6);
    return TRUE;
}

BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY pIdentifierAuthority, BYTE nSubAuthorityCount,
                              DWORD nSubAuthority0, DWORD nSubAuthority1, DWORD nSubAuthority2,
                              DWORD nSubAuthority3, DWORD nSubAuthority4, DWORD nSubAuthority5,
                              DWORD nSubAuthority6, DWORD nSubAuthority7, PSID* pSid) {
    if (!pIdentifierAuthority || !pSid) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The limit is the number of sub-authority parameters, lower than what the SID format allows.
    if (nSubAuthorityCount > 8) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    // All eight are gathered, but MakeSid copies only the first nSubAuthorityCount; the others are
    // ignored.
    const DWORD subs[8] = {nSubAuthority0, nSubAuthority1, nSubAuthority2, nSubAuthority3,
                           nSubAuthority4, nSubAuthority5, nSubAuthority6, nSubAuthority7};
    PSID sid = MakeSid(AuthorityValue(pIdentifierAuthority->Value), subs, nSubAuthorityCount);
    if (!sid) return FALSE;
    *pSid = sid;
    return TRUE;
}

// Pairs with the LocalAlloc in MakeSid. The null result lets a caller clear its pointer in the
// same statement.
PVOID FreeSid(PSID pSid) {
    LocalFree(pSid);
    return nullptr;
}

DWORD* GetSidSubAuthority(PSID pSid, DWORD nSubAuthority) {
    // Like Windows, no check of the index: the caller asks for one that exists.
    return reinterpret_cast<DWORD*>(Bytes(pSid) + kHeaderSize + 4u * nSubAuthority);
}

// The pointer leads into the SID itself, so writing through it changes the length GetLengthSid
// reports and how many sub-authorities are read.
UCHAR* GetSidSubAuthorityCount(PSID pSid) { return &CountOf(pSid); }

PSID_IDENTIFIER_AUTHORITY GetSidIdentifierAuthority(PSID pSid) {
    return reinterpret_cast<PSID_IDENTIFIER_AUTHORITY>(AuthorityOf(pSid));
}
