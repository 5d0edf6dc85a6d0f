// Account names and their security identifiers.
#pragma once

#include "platform/base/win_types.h"

enum SID_NAME_USE {
    SidTypeUser = 1,
    SidTypeGroup,
    SidTypeDomain,
    SidTypeAlias,
    SidTypeWellKnownGroup,
    SidTypeDeletedAccount,
    SidTypeInvalid,
    SidTypeUnknown,
    SidTypeComputer,
    SidTypeLabel,
    SidTypeLogonSession
};
typedef SID_NAME_USE* PSID_NAME_USE;

// "NT SERVICE\<service>" gives the service's SID; also the machine's users,
// its domain and the well-known accounts and groups, qualified or not.
BOOL LookupAccountNameW(LPCWSTR systemName, LPCWSTR accountName, PSID sid, LPDWORD sidBytes, LPWSTR domainName,
                        LPDWORD domainChars, PSID_NAME_USE use);
// The account a SID names: its name and its domain ("" for a well-known
// group without one). Sizes in characters; too small a buffer gives
// ERROR_INSUFFICIENT_BUFFER with the sizes needed (terminator included), an
// unknown SID ERROR_NONE_MAPPED.
BOOL LookupAccountSidW(LPCWSTR systemName, PSID sid, LPWSTR name, LPDWORD nameChars, LPWSTR domainName,
                       LPDWORD domainChars, PSID_NAME_USE use);
