// Security descriptors, access-control lists, SDDL text and process tokens.
// Descriptors made by the conversions are self-relative and freed with
// LocalFree.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/security/win_sid.h"
#include "platform/base/win_types.h"

#ifndef ERROR_UNKNOWN_REVISION
#define ERROR_UNKNOWN_REVISION 1305L
#endif

typedef DWORD ACCESS_MASK;
typedef ACCESS_MASK* PACCESS_MASK;
typedef DWORD SECURITY_INFORMATION;
typedef WORD SECURITY_DESCRIPTOR_CONTROL;
typedef ULONG* PULONG;
typedef DWORD* PDWORD;
typedef BOOL* PBOOL;

// Standard and generic access rights.
#define DELETE 0x00010000L
#define READ_CONTROL 0x00020000L
#define WRITE_DAC 0x00040000L
#define WRITE_OWNER 0x00080000L
#define SYNCHRONIZE 0x00100000L
#define STANDARD_RIGHTS_REQUIRED 0x000F0000L
#define STANDARD_RIGHTS_READ READ_CONTROL
#define STANDARD_RIGHTS_WRITE READ_CONTROL
#define STANDARD_RIGHTS_EXECUTE READ_CONTROL
#define STANDARD_RIGHTS_ALL 0x001F0000L
#define SPECIFIC_RIGHTS_ALL 0x0000FFFFL
#define ACCESS_SYSTEM_SECURITY 0x01000000L
#define MAXIMUM_ALLOWED 0x02000000L
#define GENERIC_READ 0x80000000L
#define GENERIC_WRITE 0x40000000L
#define GENERIC_EXECUTE 0x20000000L
#define GENERIC_ALL 0x10000000L

struct GENERIC_MAPPING {
    ACCESS_MASK GenericRead;
    ACCESS_MASK GenericWrite;
    ACCESS_MASK GenericExecute;
    ACCESS_MASK GenericAll;
};
typedef GENERIC_MAPPING* PGENERIC_MAPPING;

// Which parts of a descriptor a call reads or writes.
#define OWNER_SECURITY_INFORMATION 0x00000001L
#define GROUP_SECURITY_INFORMATION 0x00000002L
#define DACL_SECURITY_INFORMATION 0x00000004L
#define SACL_SECURITY_INFORMATION 0x00000008L
#define LABEL_SECURITY_INFORMATION 0x00000010L
#define PROTECTED_DACL_SECURITY_INFORMATION 0x80000000L
#define PROTECTED_SACL_SECURITY_INFORMATION 0x40000000L
#define UNPROTECTED_DACL_SECURITY_INFORMATION 0x20000000L
#define UNPROTECTED_SACL_SECURITY_INFORMATION 0x10000000L

#define SECURITY_DESCRIPTOR_REVISION 1
#define SDDL_REVISION_1 1

#define SE_OWNER_DEFAULTED 0x0001
#define SE_GROUP_DEFAULTED 0x0002
#define SE_DACL_PRESENT 0x0004
#define SE_DACL_DEFAULTED 0x0008
#define SE_SACL_PRESENT 0x0010
#define SE_SACL_DEFAULTED 0x0020
#define SE_DACL_AUTO_INHERIT_REQ 0x0100
#define SE_SACL_AUTO_INHERIT_REQ 0x0200
#define SE_DACL_AUTO_INHERITED 0x0400
#define SE_SACL_AUTO_INHERITED 0x0800
#define SE_DACL_PROTECTED 0x1000
#define SE_SACL_PROTECTED 0x2000
#define SE_SELF_RELATIVE 0x8000

#define ACL_REVISION 2
#define ACL_REVISION_DS 4

struct ACL {
    BYTE AclRevision;
    BYTE Sbz1;
    WORD AclSize;
    WORD AceCount;
    WORD Sbz2;
};
typedef ACL* PACL;

#define ACCESS_ALLOWED_ACE_TYPE 0x0
#define ACCESS_DENIED_ACE_TYPE 0x1
#define SYSTEM_AUDIT_ACE_TYPE 0x2
#define SYSTEM_MANDATORY_LABEL_ACE_TYPE 0x11

#define OBJECT_INHERIT_ACE 0x01
#define CONTAINER_INHERIT_ACE 0x02
#define NO_PROPAGATE_INHERIT_ACE 0x04
#define INHERIT_ONLY_ACE 0x08
#define INHERITED_ACE 0x10
#define SUCCESSFUL_ACCESS_ACE_FLAG 0x40
#define FAILED_ACCESS_ACE_FLAG 0x80

struct ACE_HEADER {
    BYTE AceType;
    BYTE AceFlags;
    WORD AceSize;
};

struct ACCESS_ALLOWED_ACE {
    ACE_HEADER Header;
    ACCESS_MASK Mask;
    DWORD SidStart;
};

struct ACCESS_DENIED_ACE {
    ACE_HEADER Header;
    ACCESS_MASK Mask;
    DWORD SidStart;
};

// The absolute form holds pointers; the self-relative form (SE_SELF_RELATIVE)
// holds offsets from its start, so it can be copied and stored whole.
struct SECURITY_DESCRIPTOR {
    BYTE Revision;
    BYTE Sbz1;
    SECURITY_DESCRIPTOR_CONTROL Control;
    PSID Owner;
    PSID Group;
    PACL Sacl;
    PACL Dacl;
};

struct SECURITY_DESCRIPTOR_RELATIVE {
    BYTE Revision;
    BYTE Sbz1;
    SECURITY_DESCRIPTOR_CONTROL Control;
    DWORD Owner;
    DWORD Group;
    DWORD Sacl;
    DWORD Dacl;
};

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR StringSecurityDescriptor, DWORD StringSDRevision,
                                                          PSECURITY_DESCRIPTOR* SecurityDescriptor,
                                                          PULONG SecurityDescriptorSize);
BOOL ConvertSecurityDescriptorToStringSecurityDescriptorW(PSECURITY_DESCRIPTOR SecurityDescriptor,
                                                          DWORD RequestedStringSDRevision,
                                                          SECURITY_INFORMATION SecurityInformation,
                                                          LPWSTR* StringSecurityDescriptor,
                                                          PULONG StringSecurityDescriptorLen);
BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor);
DWORD GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR pSecurityDescriptor);
BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, LPBOOL lpbDaclPresent, PACL* pDacl,
                               LPBOOL lpbDaclDefaulted);
BOOL GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR pSecurityDescriptor, PSID* pOwner, LPBOOL lpbOwnerDefaulted);
BOOL GetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR pSecurityDescriptor, PSID* pGroup, LPBOOL lpbGroupDefaulted);
BOOL IsValidAcl(PACL pAcl);

// Well-known SIDs by kind.
enum WELL_KNOWN_SID_TYPE {
    WinNullSid = 0,
    WinWorldSid = 1,
    WinLocalSid = 2,
    WinCreatorOwnerSid = 3,
    WinCreatorGroupSid = 4,
    WinNtAuthoritySid = 7,
    WinNetworkSid = 9,
    WinInteractiveSid = 11,
    WinServiceSid = 12,
    WinAnonymousSid = 13,
    WinAuthenticatedUserSid = 17,
    WinLocalSystemSid = 22,
    WinLocalServiceSid = 23,
    WinNetworkServiceSid = 24,
    WinBuiltinDomainSid = 25,
    WinBuiltinAdministratorsSid = 26,
    WinBuiltinUsersSid = 27,
    WinBuiltinGuestsSid = 28,
};
BOOL IsWellKnownSid(PSID pSid, WELL_KNOWN_SID_TYPE WellKnownSidType);

// Access tokens.
#define TOKEN_ASSIGN_PRIMARY 0x0001
#define TOKEN_DUPLICATE 0x0002
#define TOKEN_IMPERSONATE 0x0004
#define TOKEN_QUERY 0x0008
#define TOKEN_QUERY_SOURCE 0x0010
#define TOKEN_ADJUST_PRIVILEGES 0x0020
#define TOKEN_ADJUST_GROUPS 0x0040
#define TOKEN_ADJUST_DEFAULT 0x0080
#define TOKEN_ADJUST_SESSIONID 0x0100
#define TOKEN_ALL_ACCESS 0x000F01FFL

#define SE_GROUP_MANDATORY 0x00000001L
#define SE_GROUP_ENABLED_BY_DEFAULT 0x00000002L
#define SE_GROUP_ENABLED 0x00000004L
#define SE_GROUP_OWNER 0x00000008L
#define SE_GROUP_USE_FOR_DENY_ONLY 0x00000010L

enum TOKEN_INFORMATION_CLASS {
    TokenUser = 1,
    TokenGroups = 2,
    TokenPrivileges = 3,
    TokenOwner = 4,
    TokenPrimaryGroup = 5,
    TokenDefaultDacl = 6,
    TokenSource = 7,
    TokenType = 8,
    TokenImpersonationLevel = 9,
    TokenStatistics = 10,
    TokenRestrictedSids = 11,
    TokenSessionId = 12,
    TokenElevationType = 18,
    TokenLinkedToken = 19,
    TokenElevation = 20,
};

enum TOKEN_ELEVATION_TYPE {
    TokenElevationTypeDefault = 1,
    TokenElevationTypeFull = 2,
    TokenElevationTypeLimited = 3,
};

// The other half of an administrator's split token (the full token of a
// limited one and the reverse), in the same session; the caller closes it.
// A token that is not split gives ERROR_NO_SUCH_LOGON_SESSION.
struct TOKEN_LINKED_TOKEN {
    HANDLE LinkedToken;
};

struct SID_AND_ATTRIBUTES {
    PSID Sid;
    DWORD Attributes;
};

struct TOKEN_USER {
    SID_AND_ATTRIBUTES User;
};

struct TOKEN_GROUPS {
    DWORD GroupCount;
    SID_AND_ATTRIBUTES Groups[1];
};

struct TOKEN_OWNER {
    PSID Owner;
};

struct TOKEN_PRIMARY_GROUP {
    PSID PrimaryGroup;
};

struct TOKEN_ELEVATION {
    DWORD TokenIsElevated;
};

BOOL OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, PHANDLE TokenHandle);
// The calling thread's impersonation token (only GetCurrentThread() is
// accepted); ERROR_NO_TOKEN while the thread does not impersonate.
BOOL OpenThreadToken(HANDLE ThreadHandle, DWORD DesiredAccess, BOOL OpenAsSelf, PHANDLE TokenHandle);
// Ends the calling thread's impersonation.
BOOL RevertToSelf();
// Pseudo handles of the current process's and thread's tokens; never closed.
inline HANDLE GetCurrentProcessToken() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-4)); }
inline HANDLE GetCurrentThreadEffectiveToken() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-6)); }
BOOL GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass, LPVOID TokenInformation,
                         DWORD TokenInformationLength, PDWORD ReturnLength);
// A null token means the caller's own.
BOOL CheckTokenMembership(HANDLE TokenHandle, PSID SidToCheck, PBOOL IsMember);

// Platform-internal: the account model behind tokens and access checks, for
// the other areas of the platform layer (pipes, the filtering engine) and
// their tests. Not part of the Windows API.
namespace winsim {

struct Identity;

// One SID of a token: its binary form and whether it only counts for deny
// entries (the administrators group of a token that is not elevated).
struct TokenSid {
    std::vector<uint8_t> sid;
    bool denyOnly = false;
};

// The user's SID first, then its groups: LocalSystem is SY with BA, WD and
// AU; an elevated administrator its own SID with BA, BU, WD, IU and AU (BA
// deny-only when not elevated); a standard user its own SID with BU, WD, IU
// and AU. `extraGroups` (string SIDs, e.g. a service's SID) are added.
std::vector<TokenSid> TokenSidsOf(const Identity& identity, const std::vector<std::wstring>& extraGroups = {});
// The owner a new object of this identity gets when its descriptor names none.
std::vector<uint8_t> DefaultOwnerOf(const Identity& identity);

// Does the descriptor grant every right of `desired` to a holder of `sids`?
// Generic rights (in `desired` and in the entries) are mapped with `mapping`;
// a descriptor without a DACL, or with a null DACL, grants everything; the
// owner holds READ_CONTROL and WRITE_DAC. `granted` receives the rights
// granted (all of them for MAXIMUM_ALLOWED).
bool AccessGranted(const void* sd, const std::vector<TokenSid>& sids, ACCESS_MASK desired,
                   const GENERIC_MAPPING* mapping, ACCESS_MASK* granted = nullptr);

// A descriptor taken apart, with every part copied: SIDs in binary form and
// ACLs as their raw bytes.
struct SecurityDescriptorParts {
    SECURITY_DESCRIPTOR_CONTROL control = 0;  // without SE_SELF_RELATIVE
    std::vector<uint8_t> owner, group;         // empty: none
    bool daclPresent = false, daclNull = false;
    std::vector<uint8_t> dacl;
    bool saclPresent = false, saclNull = false;
    std::vector<uint8_t> sacl;
};
// Reads either form; false for a malformed descriptor.
bool SplitSecurityDescriptor(const void* sd, SecurityDescriptorParts& parts);
// The self-relative bytes of a descriptor.
std::vector<uint8_t> JoinSecurityDescriptor(const SecurityDescriptorParts& parts);
// Is this a well-formed self-relative descriptor of exactly `size` bytes or fewer?
bool ValidSelfRelative(const void* sd, size_t size);

// The self-relative descriptor a new pipe gets: a copy of the one given, else
// Windows' default for a pipe of the calling process. Empty for a malformed one.
std::vector<uint8_t> PipeDescriptorBytes(PSECURITY_DESCRIPTOR given);

// Tokens of any identity (for the session and process areas).
HANDLE NewTokenHandle(const Identity& identity, const std::vector<std::wstring>& extraGroups = {});
// The identity behind a token handle (the pseudo handles included).
bool IdentityOfToken(HANDLE token, Identity& identity);
// A user's token of a Terminal Services session, and the session of a token
// (0 for the pseudo handles and tokens made without one).
HANDLE NewSessionTokenHandle(const Identity& identity, DWORD session);
bool SessionOfToken(HANDLE token, DWORD& session);
// The pipe area's ImpersonateNamedPipeClient: the calling thread takes the
// identity of a pipe's client process (by its id and uid) until RevertToSelf.
// False when that process cannot be read.
bool ImpersonatePipeClient(DWORD pid, DWORD uid);

}  // namespace winsim

// ---- security of named objects --------------------------------------------

enum SE_OBJECT_TYPE {
    SE_UNKNOWN_OBJECT_TYPE = 0,
    SE_FILE_OBJECT = 1,
    SE_SERVICE = 2,
    SE_PRINTER = 3,
    SE_REGISTRY_KEY = 4,
    SE_LMSHARE = 5,
    SE_KERNEL_OBJECT = 6,
};

// Files and folders only. On the simulated machine a file's access list
// becomes its mode bits: a list that grants access to nobody but LocalSystem
// and the Administrators leaves the owner alone with it.
DWORD SetNamedSecurityInfoW(LPWSTR pObjectName, SE_OBJECT_TYPE ObjectType, SECURITY_INFORMATION SecurityInfo,
                            PSID psidOwner, PSID psidGroup, PACL pDacl, PACL pSacl);
// The calling process's own DACL (SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION)
// only, which OpenProcess then checks; ERROR_NOT_SUPPORTED otherwise.
DWORD SetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE ObjectType, SECURITY_INFORMATION SecurityInfo, PSID psidOwner,
                      PSID psidGroup, PACL pDacl, PACL pSacl);
