// Terminal Services sessions and the users signed in to them (wtsapi32.h),
// and the environment of a user's token (userenv.h).
#pragma once

#include "platform/base/win_types.h"

#define WTS_CURRENT_SERVER_HANDLE ((HANDLE) nullptr)

enum WTS_CONNECTSTATE_CLASS {
    WTSActive,
    WTSConnected,
    WTSConnectQuery,
    WTSShadow,
    WTSDisconnected,
    WTSIdle,
    WTSListen,
    WTSReset,
    WTSDown,
    WTSInit
};

struct WTS_SESSION_INFOW {
    DWORD SessionId;
    LPWSTR pWinStationName;
    WTS_CONNECTSTATE_CLASS State;
};
typedef WTS_SESSION_INFOW* PWTS_SESSION_INFOW;

BOOL WTSEnumerateSessionsW(HANDLE hServer, DWORD Reserved, DWORD Version, PWTS_SESSION_INFOW* ppSessionInfo,
                           DWORD* pCount);
void WTSFreeMemory(PVOID pMemory);
// Needs LocalSystem; fails with ERROR_NO_TOKEN for a session without a user.
BOOL WTSQueryUserToken(ULONG SessionId, PHANDLE phToken);

// A message box shown in a session's desktop (the title and message lengths
// in bytes). Here it is recorded (winsim::SessionMessages); with bWait false
// *pResponse is IDASYNC. Another session than the caller's needs LocalSystem
// or an elevated administrator.
#define MB_ICONINFORMATION 0x00000040L
#define IDASYNC 32001
BOOL WTSSendMessageW(HANDLE hServer, DWORD SessionId, LPWSTR pTitle, DWORD TitleLength, LPWSTR pMessage,
                     DWORD MessageLength, DWORD Style, DWORD Timeout, DWORD* pResponse, BOOL bWait);

BOOL CreateEnvironmentBlock(LPVOID* lpEnvironment, HANDLE hToken, BOOL bInherit);
BOOL DestroyEnvironmentBlock(LPVOID lpEnvironment);
