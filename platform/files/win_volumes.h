// DOS device names of the machine's volumes.
#pragma once

#include "platform/base/win_types.h"

// The NT device behind a drive ("C:" -> "\Device\HarddiskVolume1") as a list
// ending in two zeros; returns the characters stored, or 0 with
// ERROR_FILE_NOT_FOUND (no such device) or ERROR_INSUFFICIENT_BUFFER. A null
// name lists every device name instead.
DWORD QueryDosDeviceW(LPCWSTR lpDeviceName, LPWSTR lpTargetPath, DWORD ucchMax);

// The root of every drive ("C:\", then the others in order), each ended by a
// zero and the list by another. Returns the characters stored without the
// last zero, or, when the buffer is too small, the size it needs.
DWORD GetLogicalDriveStringsW(DWORD nBufferLength, LPWSTR lpBuffer);

#define DRIVE_UNKNOWN 0u
#define DRIVE_NO_ROOT_DIR 1u
#define DRIVE_REMOVABLE 2u
#define DRIVE_FIXED 3u
#define DRIVE_REMOTE 4u
#define DRIVE_CDROM 5u
#define DRIVE_RAMDISK 6u

// The kind of a drive given by its root ("C:\"): DRIVE_FIXED for the
// machine's disks, DRIVE_REMOTE for a mapped share, DRIVE_NO_ROOT_DIR for a
// drive that does not exist or a path that is not a drive's root.
UINT GetDriveTypeW(LPCWSTR lpRootPathName);
