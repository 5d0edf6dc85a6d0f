// The Windows SDK, as the system's code uses it.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// The wide forms throughout, as resource ids such as IDC_ARROW are used.
#ifndef UNICODE
#define UNICODE
#endif
#ifndef _UNICODE
#define _UNICODE
#endif

// winsock2.h before windows.h; the NTSTATUS values from ntstatus.h only.
#include <winsock2.h>
#include <ws2tcpip.h>
#define WIN32_NO_STATUS
#include <windows.h>
#undef WIN32_NO_STATUS
#include <ntstatus.h>

#include <aclapi.h>
#include <bcrypt.h>
#include <commctrl.h>
#include <commoncontrols.h>
#include <d2d1.h>
#include <dwmapi.h>
#include <dwrite.h>
#include <fwpmu.h>
#include <iphlpapi.h>
#include <knownfolders.h>
#include <mscat.h>
#include <netfw.h>
#include <oleauto.h>
#include <psapi.h>
#include <sddl.h>
#include <shellapi.h>
#include <shellscalingapi.h>
#include <shlobj.h>
#include <shlwapi.h>
#include <softpub.h>
#include <tlhelp32.h>
#include <userenv.h>
#include <wincodec.h>
#include <winhttp.h>
#include <winioctl.h>
#include <wintrust.h>
#include <wtsapi32.h>
#include <windowsx.h>

// From ntdef.h, which the user-mode headers leave out.
#ifndef NT_SUCCESS
#define NT_SUCCESS(Status) (((NTSTATUS)(Status)) >= 0)
#endif

#if defined(__MINGW32__)
#include "platform/sdk/mingw_missing.h"
#endif
