// Security identifiers: the binary SID, its string form and the helpers that
// inspect, compare and copy it. Buffers made by the string conversions are
// freed with LocalFree, those of AllocateAndInitializeSid with FreeSid.
#pragma once

#include "platform/base/win_types.h"

// Lays out the binary SID and names the numbers it is built from. A SID reads from the general to
// the particular: the authority constant picks the issuer, the first sub-authorities narrow it
// down, and the last one names the account or group. The function declarations make such a value
// from parts or from a string, then measure, compare, copy or free it. They pass it as an opaque
// PSID, since its size depends on its contents.
#define SID_REVISION 1
#define SID_MAX_SUB_AUTHORITIES 15
#define SID_RECOMMENDED_SUB_AUTHORITIES 1
// 8 bytes of header and 15 sub-authorities of 4 bytes.
#define SECURITY_MAX_SID_SIZE 68

struct SID_IDENTIFIER_AUTHORITY {
    BYTE Value[6];
};
typedef SID_IDENTIFIER_AUTHORITY* PSID_IDENTIFIER_AUTHORITY;

// A header of 1 + 1 + 6 bytes, then SubAuthorityCount values of 4 bytes. SubAuthority[1] declares
// just the first of them, so sizeof is not the size of a longer SID: two sub-authorities need 8 +
// 2 * 4 = 16 bytes.
struct SID {
    BYTE Revision;
    BYTE SubAuthorityCount;
    SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
    DWORD SubAuthority[1];
};

// Identifier authorities (the six bytes, most significant first).
#define SECURITY_NULL_SID_AUTHORITY {0, 0, 0, 0, 0, 0}
#define SECURITY_WORLD_SID_AUTHORITY {0, 0, 0, 0, 0, 1}
#define SECURITY_LOCAL_SID_AUTHORITY {0, 0, 0, 0, 0, 2}
#define SECURITY_CREATOR_SID_AUTHORITY {0, 0, 0, 0, 0, 3}
#define SECURITY_NT_AUTHORITY {0, 0, 0, 0, 0, 5}
#define SECURITY_APP_PACKAGE_AUTHORITY {0, 0, 0, 0, 0, 15}
#define SECURITY_MANDATORY_LABEL_AUTHORITY {0, 0, 0, 0, 0, 16}
#define SECURITY_AUTHENTICATION_AUTHORITY {0, 0, 0, 0, 0, 18}

// Relative identifiers under the NT authority.
#define SECURITY_NETWORK_RID 0x00000002L
#define SECURITY_INTERACTIVE_RID 0x00000004L
#define SECURITY_SERVICE_RID 0x00000006L
#define SECURITY_ANONYMOUS_LOGON_RID 0x00000007L
#define SECURITY_ENTERPRISE_CONTROLLERS_RID 0x00000009L
#define SECURITY_PRINCIPAL_SELF_RID 0x0000000AL
#define SECURITY_AUTHENTICATED_USER_RID 0x0000000BL
#define SECURITY_RESTRICTED_CODE_RID 0x0000000CL
#define SECURITY_LOCAL_SYSTEM_RID 0x00000012L
#define SECURITY_LOCAL_SERVICE_RID 0x00000013L
#define SECURITY_NETWORK_SERVICE_RID 0x00000014L
// First sub-authority of the built-in groups; an alias below follows it, so 0x20 and then 0x220
// gives S-1-5-32-544, the administrators.
#define SECURITY_BUILTIN_DOMAIN_RID 0x00000020L
#define SECURITY_WRITE_RESTRICTED_CODE_RID 0x00000021L
#define SECURITY_SERVICE_ID_BASE_RID 0x00000050L
#define SECURITY_USERMODEDRIVERHOST_ID_BASE_RID 0x00000054L
#define SECURITY_NT_NON_UNIQUE 0x00000015L

#define DOMAIN_USER_RID_ADMIN 0x000001F4L
#define DOMAIN_USER_RID_GUEST 0x000001F5L
#define DOMAIN_ALIAS_RID_ADMINS 0x00000220L
#define DOMAIN_ALIAS_RID_USERS 0x00000221L
#define DOMAIN_ALIAS_RID_GUESTS 0x00000222L

BOOL ConvertStringSidToSidW(LPCWSTR StringSid, PSID* Sid);
BOOL ConvertSidToStringSidW(PSID Sid, LPWSTR* StringSid);

BOOL IsValidSid(PSID pSid);
DWORD GetLengthSid(PSID pSid);
DWORD GetSidLengthRequired(UCHAR nSubAuthorityCount);
BOOL EqualSid(PSID pSid1, PSID pSid2);
BOOL CopySid(DWORD nDestinationSidLength, PSID pDestinationSid, PSID pSourceSid);
BOOL InitializeSid(PSID Sid, PSID_IDENTIFIER_AUTHORITY pIdentifierAuthority, BYTE nSubAuthorityCount);
BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY pIdentifierAuthority, BYTE nSubAuthorityCount,
                              DWORD nSubAuthority0, DWORD nSubAuthority1, DWORD nSubAuthority2,
                              DWORD nSubAuthority3, DWORD nSubAuthority4, DWORD nSubAuthority5,
                              DWORD nSubAuthority6, DWORD nSubAuthority7, PSID* pSid);
PVOID FreeSid(PSID pSid);

// Returns a pointer into the SID itself, so a write through it changes the SID and it must not
// outlive the buffer.
DWORD* GetSidSubAuthority(PSID pSid, DWORD nSubAuthority);
UCHAR* GetSidSubAuthorityCount(PSID pSid);
PSID_IDENTIFIER_AUTHORITY GetSidIdentifierAuthority(PSID pSid);
